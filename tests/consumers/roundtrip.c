/* SPDX-License-Identifier: MIT */
/* An outside program: saves a buffer in place, replaces it with the same
 * bytes, loads it back, and checks them. */
#define _POSIX_C_SOURCE 200809L

#include <zv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
	static const char data[] = "consumer\0bytes\n";
	char path[] = "/tmp/zv_consumer.XXXXXX";
	void *buf;
	size_t size = 0;
	int fd, err;

	fd = mkstemp(path);
	if (fd < 0) {
		perror("mkstemp");
		return EXIT_FAILURE;
	}
	close(fd);
	zv_dumpdata(path, data, sizeof data);
	err = zv_replacedata(path, data, sizeof data, 0);
	if (!err)
		err = zv_undumpdata(path, &buf, &size);
	unlink(path);
	if (err) {
		fprintf(stderr, "%s: %s\n", path, strerror(err));
		return EXIT_FAILURE;
	}
	err = size != sizeof data || memcmp(buf, data, size) != 0;
	free(buf);
	printf("libzv %s (C): %s\n", ZV_VERSION, err ? "bytes differ" : "round trip ok");
	return err ? EXIT_FAILURE : EXIT_SUCCESS;
}
