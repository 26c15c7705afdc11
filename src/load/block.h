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

// size bytes to read a file into, to be released with free; null if malloc
// cannot give them. A block that is a fresh mapping of the C library's own
// allocator comes aligned and hinted for the read; any other is malloc's.
void *alloc_block(size_t size);

// Frees a block from malloc or alloc_block that the caller never saw, leaving
// the allocator's thresholds where they were.
void release_block(void *buf);

// The parts of the rule, for the tests to reach.
size_t page_size();
// The transparent huge page size Linux reports in path (a page-multiple power
// of two), or 0.
size_t read_huge_page_size(const char *path);
// The system's, read once; 0 where it reports none.
size_t huge_page_size();
// Whether the malloc this library calls is its C library's own.
bool libc_allocator();

} // namespace zv
