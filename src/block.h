/* SPDX-License-Identifier: MIT */
// The block a load reads a whole file into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace zv {

// A negative size, or one that size_t cannot hold (a 32-bit build meeting a
// file over 4 GiB), cannot be loaded whole.
inline bool fits_size_t(off_t n)
{
	return n >= 0 &&
	       static_cast<uintmax_t>(static_cast<size_t>(n)) == static_cast<uintmax_t>(n);
}

// size bytes from the allocator, to be released with free; null if they
// cannot be had. *fresh tells whether the block is a fresh mapping of its
// own, which advise_fresh may then hint.
void *alloc_block(size_t size, bool *fresh);

// Asks the kernel to back a fresh block cheaply before it is read into.
// Only a hint: nothing fails if the kernel ignores it.
void advise_fresh(void *buf, size_t size);

} // namespace zv
