/* SPDX-License-Identifier: MIT */
/*
 * Times N durable saves of SIZE bytes into DIR three ways: N calls of
 * zv_replacedata, one zv_replacecommitv of N saves, and N calls of
 * zv_replacedata with ZV_NOSYNC. Where a block device's name is given
 * (loop0), counts the cache flushes it completed during each, from its
 * /sys/block/NAME/stat (the 16th field, flush requests).
 *
 *   zv_group_bench DIR N SIZE [DEVICE [dirty]]
 *
 * Prints one line a way: its name, milliseconds, flushes (-1: not counted).
 * With "dirty", only the group's commit is timed, and nothing is synced
 * before it: what another process left unwritten on the file system is
 * still to be written.
 */
#define _DEFAULT_SOURCE

#include <zv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *device;

static long long flushes(void)
{
	char path[256];
	long long f[16];
	FILE *s;
	int i;

	if (!device)
		return -1;
	snprintf(path, sizeof path, "/sys/block/%s/stat", device);
	s = fopen(path, "r");
	if (!s)
		return -1;
	for (i = 0; i < 16 && fscanf(s, "%lld", &f[i]) == 1; i++)
		;
	fclose(s);
	return i == 16 ? f[15] : -1;
}

static double now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static char *name(const char *dir, size_t i)
{
	static char path[4096];
	snprintf(path, sizeof path, "%s/f%zu", dir, i);
	return path;
}

static int singly(const char *dir, size_t n, const char *buf, size_t size, unsigned flags)
{
	size_t i;
	for (i = 0; i < n; i++)
		if (zv_replacedata(name(dir, i), buf, size, flags) != 0)
			return -1;
	return 0;
}

static int grouped(const char *dir, size_t n, const char *buf, size_t size)
{
	zv_replace **r = calloc(n, sizeof *r);
	size_t i;
	int err = 0;

	if (!r)
		return -1;
	for (i = 0; i < n && !err; i++) {
		err = zv_replaceopen(name(dir, i), 0, 0644, &r[i]);
		if (!err && (err = zv_replacewrite(r[i], buf, size)) != 0)
			zv_replaceabort(r[i]);
	}
	if (err) {
		while (--i > 0)
			zv_replaceabort(r[i - 1]);
	} else {
		err = zv_replacecommitv(r, n, NULL);
	}
	free(r);
	return err ? -1 : 0;
}

int main(int argc, char **argv)
{
	const char *ways[] = {"zv_replacedata", "zv_replacecommitv", "zv_replacedata ZV_NOSYNC"};
	size_t n, size, w, first, last;
	int dirty;
	char *buf;

	if (argc < 4)
		return 2;
	n = strtoul(argv[2], NULL, 10);
	size = strtoul(argv[3], NULL, 10);
	device = argc > 4 && *argv[4] ? argv[4] : NULL;
	dirty = argc > 5 && strcmp(argv[5], "dirty") == 0;
	first = dirty ? 1 : 0;
	last = dirty ? 2 : 3;
	buf = malloc(size ? size : 1);
	if (!buf)
		return 3;
	memset(buf, 'x', size);
	/* The files are there before each way: each replaces an old one. */
	if (singly(argv[1], n, buf, size, ZV_NOSYNC) != 0)
		return 4;
	for (w = first; w < last; w++) {
		long long before;
		double start, ms;
		int err;

		if (!dirty)
			sync();
		memset(buf, (int)('a' + w), size);
		before = flushes();
		start = now_ms();
		err = w == 1 ? grouped(argv[1], n, buf, size)
		             : singly(argv[1], n, buf, size, w == 2 ? ZV_NOSYNC : 0);
		ms = now_ms() - start;
		if (err) {
			perror(ways[w]);
			return 5;
		}
		printf("%s\t%.2f\t%lld\n", ways[w], ms, before < 0 ? -1 : flushes() - before);
	}
	free(buf);
	return 0;
}
