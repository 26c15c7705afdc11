/* SPDX-License-Identifier: MIT */
/* An outside program: saves a buffer in place, replaces it with another, then
 * with a third by a group commit, and checks that each loads back byte for
 * byte. */
#define _POSIX_C_SOURCE 200809L

#include <zv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* 0 if path loads back as the size bytes of data, else 1, saying why. */
static int loads_as(const char *path, const void *data, size_t size)
{
	void *buf;
	size_t got = 0;
	int err = zv_undumpdata(path, &buf, &got);

	if (err) {
		fprintf(stderr, "%s: %s\n", path, strerror(err));
		return 1;
	}
	err = got != size || memcmp(buf, data, size) != 0;
	free(buf);
	if (err)
		fprintf(stderr, "%s: bytes differ\n", path);
	return err;
}

int main(void)
{
	static const char data[] = "consumer\0bytes\n";
	static const char next[] = "replaced\0by a longer block\n";
	static const char last[] = "committed\0in a group\n";
	zv_replace *r = NULL;
	char path[] = "/tmp/zv_consumer.XXXXXX";
	int fd, err;

	fd = mkstemp(path);
	if (fd < 0) {
		perror("mkstemp");
		return EXIT_FAILURE;
	}
	close(fd);
	zv_dumpdata(path, data, sizeof data);
	err = loads_as(path, data, sizeof data);
	if (!err) {
		err = zv_replacedata(path, next, sizeof next, 0);
		if (err)
			fprintf(stderr, "%s: %s\n", path, strerror(err));
		else
			err = loads_as(path, next, sizeof next);
	}
	if (!err) {
		err = zv_replaceopen(path, 0, 0644, &r);
		if (!err) {
			/* A failed write is remembered and reported by the commit. */
			zv_replacewrite(r, last, sizeof last);
			err = zv_replacecommitv(&r, 1, NULL);
		}
		if (err)
			fprintf(stderr, "%s: %s\n", path, strerror(err));
		else
			err = loads_as(path, last, sizeof last);
	}
	unlink(path);
	printf("libzv %s (C): %s\n", ZV_VERSION, err ? "failed" : "round trip ok");
	return err ? EXIT_FAILURE : EXIT_SUCCESS;
}
