/* SPDX-License-Identifier: MIT */
// Reads that release what a load holds should its thread be cancelled in one.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace zv {

// net_read(fd, dst, count) for a load holding the block *block and, unless it
// is -1, the descriptor own: a thread cancelled in the read frees the block,
// sets *block to null and closes own. The caller's descriptors stay open.
ssize_t read_held(int fd, void *dst, size_t count, void **block, int own);

} // namespace zv
