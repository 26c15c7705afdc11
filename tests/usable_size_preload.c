/* SPDX-License-Identifier: MIT */
/* Preloaded, takes the place of malloc_usable_size alone, glibc's answering
 * through it; each call is counted, for a test to see whether the library
 * asks a usable size of an object that is not its C library. */
#define _GNU_SOURCE
#include "own_alloc.h"

#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

unsigned long own_alloc_calls[own_alloc_fns];

size_t malloc_usable_size(void *p)
{
	size_t (*next)(void *) = NULL;
	void *at = dlsym(RTLD_NEXT, "malloc_usable_size");

	own_alloc_calls[own_usable_size]++;
	/* The address of glibc's, as a function. */
	memcpy(&next, &at, sizeof next);
	return next ? next(p) : 0;
}
