/* SPDX-License-Identifier: MIT */
/* A C program that includes zv.h alone, built and linked as C: zv.h brings
 * in no C++ (zv.hpp least of all), and a save and a load go through. */
#include <zv.h>

#ifdef ZV_HPP
#error "zv.h included zv.hpp"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void)
{
	char path[] = "/tmp/zv_c_only.XXXXXX";
	void *buf = NULL;
	size_t size = 0;
	int fd = mkstemp(path), err;
	if (fd < 0) {
		perror("mkstemp");
		return EXIT_FAILURE;
	}
	close(fd);
	err = zv_replacedata(path, "c only", 6, ZV_NOSYNC);
	if (!err)
		err = zv_undumpdata(path, &buf, &size);
	unlink(path);
	if (err) {
		fprintf(stderr, "%s: %s\n", path, strerror(err));
		return EXIT_FAILURE;
	}
	err = size != 6 || memcmp(buf, "c only", 6) != 0;
	free(buf);
	return err ? EXIT_FAILURE : EXIT_SUCCESS;
}
