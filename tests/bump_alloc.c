/* SPDX-License-Identifier: MIT */
/*
 * An allocator of a program's own, as complete as glibc asks of one that
 * takes its malloc's place: malloc, free, calloc, realloc, posix_memalign and
 * memalign; with OWN_USABLE_SIZE, malloc_usable_size too. Blocks come from
 * one reserved region, never reused, those of 64 KiB or more on a page of
 * their own as many allocators place them; each call is counted, for a test
 * to see which the library makes. One thread at a time.
 */
#define _GNU_SOURCE
#include "own_alloc.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

unsigned long own_alloc_calls[own_alloc_fns];

static uintptr_t next_free, end;

/* A block of size bytes aligned to align (a power of two), its size in the
 * word two before it. */
static void *take(size_t align, size_t size)
{
	const size_t region = (size_t)256 << 20;
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	uintptr_t at;

	if (!next_free) {
		void *p = mmap(NULL, region, PROT_READ | PROT_WRITE,
		               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (p == MAP_FAILED) {
			errno = ENOMEM;
			return NULL;
		}
		next_free = (uintptr_t)p;
		end = next_free + region;
	}
	if (size >= (size_t)64 << 10 && align < page)
		align = page;
	if (align < 16)
		align = 16;
	at = (next_free + 2 * sizeof(size_t) + align - 1) & ~(uintptr_t)(align - 1);
	if (at > end || size > end - at) {
		errno = ENOMEM;
		return NULL;
	}
	((size_t *)at)[-2] = size;
	next_free = at + size;
	return (void *)at;
}

static size_t size_of(void *p)
{
	return ((size_t *)p)[-2];
}

void *malloc(size_t size)
{
	own_alloc_calls[own_malloc]++;
	return take(16, size);
}

void free(void *p)
{
	own_alloc_calls[own_free]++;
	(void)p;
}

/* The region is fresh anonymous memory, never reused: already zero. */
void *calloc(size_t n, size_t size)
{
	own_alloc_calls[own_calloc]++;
	if (size && n > SIZE_MAX / size) {
		errno = ENOMEM;
		return NULL;
	}
	return take(16, n * size);
}

void *realloc(void *p, size_t size)
{
	void *q;

	own_alloc_calls[own_realloc]++;
	if (p && size <= size_of(p)) {
		((size_t *)p)[-2] = size;
		return p;
	}
	q = take(16, size);
	if (q && p)
		memcpy(q, p, size_of(p));
	return q;
}

int posix_memalign(void **p, size_t align, size_t size)
{
	void *q;

	own_alloc_calls[own_posix_memalign]++;
	if (align < sizeof(void *) || (align & (align - 1)))
		return EINVAL;
	q = take(align, size);
	if (!q)
		return ENOMEM;
	*p = q;
	return 0;
}

void *memalign(size_t align, size_t size)
{
	own_alloc_calls[own_memalign]++;
	if (!align || (align & (align - 1))) {
		errno = EINVAL;
		return NULL;
	}
	return take(align, size);
}

#ifdef OWN_USABLE_SIZE
size_t malloc_usable_size(void *p)
{
	own_alloc_calls[own_usable_size]++;
	return p ? size_of(p) : 0;
}
#endif
