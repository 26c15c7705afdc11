/* SPDX-License-Identifier: MIT */
/*
 * Load a file whole, save a copy of it atomically in a fresh temporary folder,
 * load the copy back and compare. With no path, a built-in sample stands in for the file.
 */
#define _POSIX_C_SOURCE 200809L

#include <zv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const unsigned char sample[] = "libzv sample\n\0binary \x01\x02\xfe\xff, kept as is\r\n";

static int load(const char *what, const char *path, void **buf, size_t *size)
{
	int err = zv_undumpdata(path, buf, size);
	if (err) {
		fprintf(stderr, "zv_example: cannot load %s %s: %s\n", what, path, strerror(err));
		return -1;
	}
	printf("%-6s %s: %zu bytes\n", what, path, *size);
	return 0;
}

int main(int argc, char **argv)
{
	const char *tmp = getenv("TMPDIR");
	char dir[4000], source[4096], copy[4096];
	void *data = NULL, *back = NULL;
	size_t size = 0, back_size = 0;
	int status = EXIT_FAILURE;
	int err;

	if (argc > 2) {
		fprintf(stderr, "usage: %s [file]\n", argv[0]);
		return 2;
	}
	snprintf(dir, sizeof dir, "%s/zv_example.XXXXXX", tmp && *tmp ? tmp : "/tmp");
	if (!mkdtemp(dir)) {
		perror("zv_example: mkdtemp");
		return EXIT_FAILURE;
	}
	snprintf(source, sizeof source, "%s/sample", dir);
	snprintf(copy, sizeof copy, "%s/copy", dir);

	if (argc == 2)
		snprintf(source, sizeof source, "%s", argv[1]);
	else
		zv_dumpdata(source, sample, sizeof sample - 1);

	if (load("source", source, &data, &size))
		goto out;
	/* The copy is replaced atomically, and a failure is reported. */
	err = zv_replacedata(copy, data, size, 0);
	if (err) {
		fprintf(stderr, "zv_example: cannot save copy %s: %s\n", copy, strerror(err));
		goto out;
	}
	if (load("copy", copy, &back, &back_size))
		goto out;

	if (back_size == size && memcmp(back, data, size) == 0) {
		printf("match  yes\n");
		status = EXIT_SUCCESS;
	} else {
		printf("match  no\n");
	}
out:
	free(data);
	free(back);
	unlink(copy);
	if (argc < 2)
		unlink(source);
	rmdir(dir);
	return status;
}
