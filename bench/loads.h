/* SPDX-License-Identifier: MIT */
/* The whole-file loads of C that the benchmark compares, shared by zv_bench
 * and zv_first_load. Each returns the count it loaded, or SIZE_MAX, after
 * releasing what it allocated. */
#ifndef ZV_BENCH_LOADS_H
#define ZV_BENCH_LOADS_H

#include <zv.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Keeps the compiler from dropping the work behind p. */
static inline void keep(const void *p)
{
	__asm__ volatile("" : : "g"(p) : "memory");
}

static inline size_t read_all(int fd, char *p, size_t n)
{
	size_t done = 0;

	while (done < n) {
		ssize_t r = read(fd, p + done, n - done);
		if (r <= 0)
			break;
		done += (size_t)r;
	}
	return done;
}

/* Opens path, takes its size from fstat and hands both to fill, which returns
 * the count it loaded. */
static inline size_t with_file(const char *path, size_t (*fill)(int fd, size_t n))
{
	struct stat sb;
	size_t got;
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		return SIZE_MAX;
	got = fstat(fd, &sb) == 0 ? fill(fd, (size_t)sb.st_size) : SIZE_MAX;
	close(fd);
	return got;
}

static inline size_t load_zv(const char *path)
{
	void *buf;
	size_t size = 0;

	if (zv_undumpdata(path, &buf, &size) != 0)
		return SIZE_MAX;
	keep(buf);
	free(buf);
	return size;
}

/* What a descriptor holds to its end by hand: a block doubled whenever a
 * read fills it, from first bytes, and shrunk to fit at the end. Returns the
 * count, or SIZE_MAX. */
static inline size_t read_doubling(int fd, size_t first)
{
	size_t cap = first, n = 0;
	char *p = (char *)malloc(cap), *q;
	ssize_t r = 0;

	while (p && (r = read(fd, p + n, cap - n)) > 0) {
		n += (size_t)r;
		if (n < cap)
			continue;
		q = (char *)realloc(p, cap *= 2);
		if (!q) {
			r = -1;
			break;
		}
		p = q;
	}
	if (!p || r < 0) {
		free(p);
		return SIZE_MAX;
	}
	q = (char *)realloc(p, n ? n : 1);
	p = q ? q : p;
	keep(p);
	free(p);
	return n;
}

/* zv_undumpfd of a descriptor, the block released. */
static inline size_t read_zv_fd(int fd)
{
	void *buf;
	size_t size = 0;

	if (zv_undumpfd(fd, &buf, &size, SIZE_MAX) != 0)
		return SIZE_MAX;
	keep(buf);
	free(buf);
	return size;
}

/* The same file by descriptor: the open and close are the caller's, and
 * counted. */
static inline size_t load_zv_fd(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	size_t got;

	if (fd < 0)
		return SIZE_MAX;
	got = read_zv_fd(fd);
	close(fd);
	return got;
}

static inline size_t fill_by_hand(int fd, size_t n)
{
	char *p = (char *)malloc(n);
	size_t got = p ? read_all(fd, p, n) : SIZE_MAX;

	keep(p);
	free(p);
	return got;
}

static inline size_t load_by_hand(const char *path)
{
	return with_file(path, fill_by_hand);
}

static inline size_t load_fread(const char *path)
{
	FILE *f = fopen(path, "rb");
	size_t got = SIZE_MAX;
	long n;
	char *p;

	if (!f)
		return SIZE_MAX;
	n = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
	rewind(f);
	p = n >= 0 ? (char *)malloc((size_t)n) : NULL;
	if (p)
		got = fread(p, 1, (size_t)n, f);
	keep(p);
	free(p);
	fclose(f);
	return got;
}

static inline size_t fill_mmap_memcpy(int fd, size_t n)
{
	void *m = n ? mmap(NULL, n, PROT_READ, MAP_PRIVATE, fd, 0) : NULL;
	char *p = (char *)malloc(n);
	size_t got = m != MAP_FAILED && p ? n : SIZE_MAX;

	if (got == n && n)
		memcpy(p, m, n);
	keep(p);
	free(p);
	if (m && m != MAP_FAILED)
		munmap(m, n);
	return got;
}

static inline size_t load_mmap_memcpy(const char *path)
{
	return with_file(path, fill_mmap_memcpy);
}

struct loader {
	const char *name;
	size_t (*load)(const char *path);
};

/* The loads of C that make sense as the first thing a process does. */
static const struct loader c_loads[] = {
    {"zv", load_zv},
    {"by_hand", load_by_hand},
    {"fread", load_fread},
    {"mmap_memcpy", load_mmap_memcpy},
};

#endif
