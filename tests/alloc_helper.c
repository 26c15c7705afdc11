/* SPDX-License-Identifier: MIT */
/*
 * Loads files many times, each block freed before the next load, and prints
 * what the process holds before and after, for a test to compare the library
 * with a load by hand under whatever allocator the process was started with.
 *
 *   zv_alloc_helper lib|hand COUNT FILE...
 *
 * prints: the object that defines malloc, then the mappings before and after,
 * the resident KiB before and after, and the peak resident KiB.
 */
#define _GNU_SOURCE

#include <zv.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads a /proc file into a static buffer, so that measuring allocates
 * nothing; returns the count read. */
static size_t read_proc(const char *path, char **text)
{
	static char buf[1 << 20];
	size_t n = 0;
	ssize_t r;
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		return 0;
	while (n < sizeof buf - 1 && (r = read(fd, buf + n, sizeof buf - 1 - n)) > 0)
		n += (size_t)r;
	close(fd);
	buf[n] = '\0';
	*text = buf;
	return n;
}

static long mappings(void)
{
	char *text;
	size_t n = read_proc("/proc/self/maps", &text);
	long lines = 0;

	for (size_t i = 0; i < n; i++)
		lines += text[i] == '\n';
	return lines;
}

static long status_kib(const char *field)
{
	char *text = NULL, *at;

	read_proc("/proc/self/status", &text);
	at = text ? strstr(text, field) : NULL;
	return at ? atol(at + strlen(field) + 1) : -1;
}

static int by_hand(const char *path, void **buf, size_t *size)
{
	struct stat sb;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	int ok;

	if (fd < 0)
		return 1;
	ok = fstat(fd, &sb) == 0 && (*buf = malloc((size_t)sb.st_size)) != NULL &&
	     read(fd, *buf, (size_t)sb.st_size) == sb.st_size;
	*size = (size_t)sb.st_size;
	close(fd);
	return !ok;
}

int main(int argc, char **argv)
{
	long maps_before, rss_before, count;
	int files = argc - 3, failed = 0;
	int lib;
	void *(*fn)(size_t) = malloc;
	void *malloc_at;
	Dl_info info;

	/* The address of the malloc this program calls, as data. */
	memcpy(&malloc_at, &fn, sizeof malloc_at);
	if (argc < 4)
		return 2;
	lib = strcmp(argv[1], "lib") == 0;
	count = atol(argv[2]);
	maps_before = mappings();
	rss_before = status_kib("VmRSS");
	for (long i = 0; i < count; i++) {
		const char *path = argv[3 + (i * 7) % files];
		void *buf = NULL;
		size_t size;

		failed |= lib ? zv_undumpdata(path, &buf, &size) != 0 : by_hand(path, &buf, &size);
		free(buf);
	}
	printf("%s %ld %ld %ld %ld %ld\n",
	       dladdr(malloc_at, &info) && info.dli_fname ? info.dli_fname : "?", maps_before,
	       mappings(), rss_before, status_kib("VmRSS"), status_kib("VmHWM"));
	return failed;
}
