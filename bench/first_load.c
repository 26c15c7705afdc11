/* SPDX-License-Identifier: MIT */
/* The C loads as a program of their own, for bench/zv_bench: no bigger than
 * the load needs, as the other languages' peers (bench/peers) are, and run
 * the same way.
 *
 *   zv_first_load METHOD PATH N [WARM]
 *
 * Loads WARM first, untimed, if given, then PATH N times, printing the time
 * of each load (and the release of its block) in ns. */
#define _POSIX_C_SOURCE 200809L

#include "loads.h"

#include <time.h>

int main(int argc, char **argv)
{
	const struct loader *l = NULL;
	int n;

	if (argc != 4 && argc != 5)
		return 2;
	for (size_t i = 0; i < sizeof c_loads / sizeof c_loads[0]; i++)
		if (strcmp(c_loads[i].name, argv[1]) == 0)
			l = &c_loads[i];
	if (!l)
		return 2;
	if (argc == 5 && l->load(argv[4]) == SIZE_MAX)
		return 1;
	n = atoi(argv[3]);
	for (int i = 0; i < n; i++) {
		struct timespec a, b;

		clock_gettime(CLOCK_MONOTONIC, &a);
		if (l->load(argv[2]) == SIZE_MAX)
			return 1;
		clock_gettime(CLOCK_MONOTONIC, &b);
		printf("%lld\n",
		       (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
	}
	return 0;
}
