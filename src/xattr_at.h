/* SPDX-License-Identifier: MIT */
// getxattrat (Linux 6.13 on): an attribute read by a name in a directory,
// opening nothing.
#pragma once

#include <cstdint>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace zv {

// New calls have one number on most architectures; where the headers name
// none and the number differs, -1: the caller must do without.
#if defined(SYS_getxattrat)
constexpr long getxattrat_call = SYS_getxattrat;
#elif defined(__linux__) && ((defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) ||  \
                             defined(__aarch64__) || defined(__arm__) || defined(__riscv) ||       \
                             defined(__s390__) || defined(__powerpc__) || defined(__loongarch__))
constexpr long getxattrat_call = 464;
#else
constexpr long getxattrat_call = -1;
#endif

// Its last arguments: where the value goes and its room, read by the kernel.
struct XattrArgs {
	// cppcheck-suppress unusedStructMember
	uint64_t value;
	// cppcheck-suppress unusedStructMember
	uint32_t size;
	// cppcheck-suppress unusedStructMember
	uint32_t flags;
};

} // namespace zv
