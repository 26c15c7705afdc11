/* SPDX-License-Identifier: MIT */
/*
 * Loads files and a pipe under an allocator that is not the C library's,
 * linked into the program (OWN_ALLOC_LINKED) or preloaded, and checks each
 * load's bytes, and that the library asked that allocator for plain blocks
 * alone: no aligned block and no usable size, which are asked of the C
 * library's own allocator only. Names each failure; exits non-zero if any.
 */
#define _GNU_SOURCE
#include "own_alloc.h"

#include <zv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#ifndef OWN_ALLOC_LINKED
#include <dlfcn.h>
#endif

static int failed;

/* The allocator's counts, or null where it keeps none. */
static unsigned long *counts(void)
{
#ifdef OWN_ALLOC_LINKED
	return own_alloc_calls;
#else
	return dlsym(RTLD_DEFAULT, "own_alloc_calls");
#endif
}

static unsigned long foreign_calls(void)
{
	unsigned long *c = counts();
	return c ? c[own_posix_memalign] + c[own_memalign] + c[own_usable_size] : 0;
}

static void check(int ok, const char *what, size_t size)
{
	if (!ok) {
		fprintf(stderr, "alloc_check: %s, %zu bytes\n", what, size);
		failed = 1;
	}
}

/* size bytes that differ from one offset to the next. */
static char *pattern(size_t size)
{
	char *p = malloc(size ? size : 1);
	size_t i;

	if (!p) {
		perror("malloc");
		exit(2);
	}
	for (i = 0; i < size; i++)
		p[i] = (char)(i * 131 + i / 4093);
	return p;
}

/* A pipe's read end, a child writing size bytes of want into it. */
static int fed_pipe(const char *want, size_t size, pid_t *child)
{
	int p[2];

	if (pipe(p) != 0)
		return -1;
	*child = fork();
	if (*child == 0) {
		size_t at = 0;
		close(p[0]);
		while (at < size) {
			ssize_t n = write(p[1], want + at, size - at);
			if (n <= 0)
				_exit(1);
			at += (size_t)n;
		}
		_exit(0);
	}
	close(p[1]);
	return p[0];
}

int main(void)
{
	/* Both sides of the sizes at which the C library's blocks would be
	 * asked for aligned: its heap, its mappings and whole huge pages. */
	static const size_t sizes[] = {0, 4095, 128 << 10, (1 << 20) + 5, (3 << 20) + 5};
	const char *tmp = getenv("TMPDIR");
	char dir[4096], file[4096 + 8];
	size_t i;

	snprintf(dir, sizeof dir, "%s/zv-alloc-check-XXXXXX", tmp && *tmp ? tmp : "/tmp");
	if (!mkdtemp(dir)) {
		perror("mkdtemp");
		return 2;
	}
	snprintf(file, sizeof file, "%s/file", dir);
	for (i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
		size_t size = sizes[i], got = 0;
		char *want = pattern(size);
		void *buf = NULL;
		unsigned long before;
		int err, fd;
		pid_t child = -1;

		zv_dumpdata(file, want, size);
		before = foreign_calls();
		err = zv_undumpdata(file, &buf, &got);
		check(foreign_calls() == before,
		      "a load asked for an aligned block or a usable size", size);
		check(err == 0 && got == size && memcmp(buf, want, size) == 0, "a load failed",
		      size);
		free(buf);

		fd = fed_pipe(want, size, &child);
		before = foreign_calls();
		buf = NULL;
		err = fd < 0 ? -1 : zv_undumpfd(fd, &buf, &got, (size_t)-1);
		check(foreign_calls() == before,
		      "a stream load asked for an aligned block or a usable size", size);
		check(err == 0 && got == size && memcmp(buf, want, size) == 0,
		      "a stream load failed", size);
		free(buf);
		if (fd >= 0)
			close(fd);
		if (child > 0)
			waitpid(child, NULL, 0);
		free(want);
	}
	unlink(file);
	rmdir(dir);
	return failed;
}
