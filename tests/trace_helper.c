/* SPDX-License-Identifier: MIT */
/*
 * Runs exactly one load or one save between two marker calls, so that a trace
 * of this program can be cut down to what the library itself asked for.
 *
 *   zv_trace_helper load PATH SIZE    exits 0 if PATH loads as SIZE bytes, after
 *                                     an untraced load of PATH kept, so that the
 *                                     library's once-a-process reads are done
 *   zv_trace_helper first-load PATH SIZE      the same, with no load before
 *   zv_trace_helper reload PATH SIZE          the same, after a load of PATH
 *                                             freed (glibc then lifts its mmap
 *                                             threshold past SIZE)
 *   zv_trace_helper loadfd PATH SIZE  as load, by zv_undumpfd, PATH opened and
 *                                     closed outside the markers
 *   zv_trace_helper save PATH SIZE    saves SIZE bytes to PATH
 *   zv_trace_helper savefd PATH SIZE  the same by zv_dumpfd, PATH opened and
 *                                     closed outside the markers
 *   zv_trace_helper replace PATH SIZE           replaces PATH with SIZE bytes,
 *                                               after an untraced replace of
 *                                               another file beside it, so
 *                                               that the library's
 *                                               once-a-process calls are done
 *   zv_trace_helper replace-nosync PATH SIZE    the same with ZV_NOSYNC
 *   zv_trace_helper replace-lazy PATH SIZE      the same with ZV_LAZY
 *   zv_trace_helper stream PATH SIZE  the same by zv_replaceopen, two writes of
 *                                     half each and zv_replacecommit
 *   zv_trace_helper stream-nosync PATH SIZE     the same with ZV_NOSYNC
 *   zv_trace_helper stream-lazy PATH SIZE       the same with ZV_LAZY
 *   zv_trace_helper stream-excl PATH SIZE       the same with ZV_EXCL
 *   zv_trace_helper group PATH SIZE   commits, by one zv_replacecommitv, three
 *                                     durable saves of SIZE bytes to PATH.1,
 *                                     PATH.2 and PATH.3, opened and written
 *                                     outside the markers
 *   zv_trace_helper group-lazy PATH SIZE  the same with ZV_LAZY
 *   zv_trace_helper remount PATH SIZE replaces PATH three times, each between
 *                                     markers of its own, with no replace
 *                                     before; after the second it writes a
 *                                     byte to its standard output and waits
 *                                     for one on its standard input (PATH's
 *                                     file system remounted meanwhile)
 */
#define _POSIX_C_SOURCE 200809L

#include <zv.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The flags an op's suffix names: "-nosync", "-lazy", "-excl". */
static unsigned op_flags(const char *op)
{
	const char *dash = strchr(op, '-');

	if (!dash)
		return 0;
	return strcmp(dash, "-nosync") == 0 ? ZV_NOSYNC
	       : strcmp(dash, "-lazy") == 0 ? ZV_LAZY
	       : strcmp(dash, "-excl") == 0 ? ZV_EXCL
	                                    : 0;
}

static void marker(const char *name)
{
	(void)access(name, F_OK);
}

/* Opens and writes the group's saves, then commits them between markers. */
static int group(const char *path, unsigned flags, const void *buf, size_t size)
{
	zv_replace *r[3];
	char name[4096];
	int err = 0, i, n;

	for (n = 0; n < 3 && !err; n++) {
		if (strlen(path) + 3 > sizeof name)
			return ENAMETOOLONG;
		strcpy(name, path);
		strcat(name, n == 0 ? ".1" : n == 1 ? ".2" : ".3");
		err = zv_replaceopen(name, flags, 0644, &r[n]);
		if (!err && (err = zv_replacewrite(r[n], buf, size)) != 0)
			zv_replaceabort(r[n]);
	}
	if (err) {
		for (i = 0; i < n - 1; i++)
			zv_replaceabort(r[i]);
		return err;
	}
	marker("zv-trace-begin");
	err = zv_replacecommitv(r, 3, NULL);
	marker("zv-trace-end");
	return err;
}

/* Replaces and removes a file named PATH.warm. */
static int warm_replace(const char *path)
{
	char *warm = malloc(strlen(path) + sizeof ".warm");
	int err;

	if (!warm)
		return ENOMEM;
	strcpy(warm, path);
	strcat(warm, ".warm");
	err = zv_replacedata(warm, "", 0, ZV_NOSYNC);
	if (!err)
		unlink(warm);
	free(warm);
	return err;
}

int main(int argc, char **argv)
{
	void *volatile warm;
	void *buf = NULL, *kept = NULL;
	size_t size, got = 0;
	int err = 0;

	if (argc != 4)
		return 2;
	size = (size_t)strtoull(argv[3], NULL, 10);
	/* Set the allocator up first, as in any running program: its first
	 * call makes calls of its own (a random key for its caches). */
	warm = malloc(1);
	free(warm);
	if (strncmp(argv[1], "stream", 6) == 0 || strncmp(argv[1], "replace", 7) == 0 ||
	    strncmp(argv[1], "group", 5) == 0)
		if (warm_replace(argv[2]) != 0)
			return 3;
	if (strcmp(argv[1], "remount") == 0) {
		char c = 0;
		int i;
		buf = malloc(size ? size : 1);
		if (!buf)
			return 3;
		memset(buf, 'z', size);
		for (i = 0; i < 3 && !err; i++) {
			if (i == 2 && (write(1, &c, 1) != 1 || read(0, &c, 1) != 1))
				return 3;
			marker("zv-trace-begin");
			err = zv_replacedata(argv[2], buf, size, 0);
			marker("zv-trace-end");
		}
	} else if (strncmp(argv[1], "group", 5) == 0) {
		buf = malloc(size ? size : 1);
		if (!buf)
			return 3;
		memset(buf, 'z', size);
		err = group(argv[2], op_flags(argv[1]), buf, size);
	} else if (strncmp(argv[1], "stream", 6) == 0) {
		zv_replace *r;
		unsigned flags = op_flags(argv[1]);
		buf = malloc(size ? size : 1);
		if (!buf)
			return 3;
		memset(buf, 'z', size);
		marker("zv-trace-begin");
		err = zv_replaceopen(argv[2], flags, 0644, &r);
		if (!err)
			err = zv_replacewrite(r, buf, size / 2);
		if (!err)
			err = zv_replacewrite(r, (char *)buf + size / 2, size - size / 2);
		if (!err)
			err = zv_replacecommit(r);
		marker("zv-trace-end");
	} else if (strncmp(argv[1], "replace", 7) == 0) {
		buf = malloc(size ? size : 1);
		if (!buf)
			return 3;
		memset(buf, 'z', size);
		marker("zv-trace-begin");
		err = zv_replacedata(argv[2], buf, size, op_flags(argv[1]));
		marker("zv-trace-end");
	} else if (strncmp(argv[1], "save", 4) == 0) {
		int fd = -1;
		buf = malloc(size ? size : 1);
		if (!buf)
			return 3;
		memset(buf, 'z', size);
		if (strcmp(argv[1], "savefd") == 0) {
			fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
			if (fd < 0)
				return 3;
		}
		marker("zv-trace-begin");
		if (fd >= 0)
			err = zv_dumpfd(fd, buf, size);
		else
			zv_dumpdata(argv[2], buf, size);
		marker("zv-trace-end");
		if (fd >= 0)
			close(fd);
	} else {
		int fd = -1;
		if (strcmp(argv[1], "first-load") != 0 && zv_undumpdata(argv[2], &kept, &got) != 0)
			return 4;
		if (strcmp(argv[1], "reload") == 0) {
			free(kept);
			kept = NULL;
		}
		if (strcmp(argv[1], "loadfd") == 0) {
			fd = open(argv[2], O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				return 3;
		}
		marker("zv-trace-begin");
		if (fd >= 0)
			err = zv_undumpfd(fd, &buf, &got, SIZE_MAX);
		else
			err = zv_undumpdata(argv[2], &buf, &got);
		marker("zv-trace-end");
		if (fd >= 0)
			close(fd);
		err = err || got != size;
	}
	free(kept);
	free(buf);
	return err;
}
