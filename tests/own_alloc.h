/* SPDX-License-Identifier: MIT */
/* The calls an allocator of the tests' own counts, by function. */
#ifndef OWN_ALLOC_H
#define OWN_ALLOC_H

enum {
	own_malloc,
	own_free,
	own_calloc,
	own_realloc,
	own_posix_memalign,
	own_memalign,
	own_usable_size,
	own_alloc_fns
};

extern unsigned long own_alloc_calls[own_alloc_fns];

#endif
