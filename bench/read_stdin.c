/* SPDX-License-Identifier: MIT */
/* Standard input read to its end once, by the library or by hand, for
 * bench/zv_bench's pipe loads; run the same way as the other languages'
 * peers of bench/peers (read_stdin.go, read_stdin.py).
 *
 *   zv_read_stdin zv|doubling
 *
 * Prints the time of the read (and the release of its block) in ns. */
#define _POSIX_C_SOURCE 200809L

#include "loads.h"

#include <time.h>

int main(int argc, char **argv)
{
	struct timespec a, b;
	size_t got;

	if (argc != 2 || (strcmp(argv[1], "zv") != 0 && strcmp(argv[1], "doubling") != 0))
		return 2;
	clock_gettime(CLOCK_MONOTONIC, &a);
	/* The doubling loop starts where the library does, at a page. */
	got = strcmp(argv[1], "zv") == 0 ? read_zv_fd(0) : read_doubling(0, 4096);
	clock_gettime(CLOCK_MONOTONIC, &b);
	if (got == SIZE_MAX)
		return 1;
	printf("%lld\n", (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
	return 0;
}
