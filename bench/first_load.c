/* SPDX-License-Identifier: MIT */
/* The first load of a fresh process, for bench/zv_bench: a C program no
 * bigger than the load needs, as the other languages' peers are.
 *
 *   zv_first_load METHOD PATH [WARM]
 *
 * Loads WARM first, untimed, if given, then PATH, and prints the time of that
 * load (and the release of its block) in ns. */
#define _POSIX_C_SOURCE 200809L

#include "loads.h"

#include <time.h>

int main(int argc, char **argv)
{
	if (argc != 3 && argc != 4)
		return 2;
	for (size_t i = 0; i < sizeof c_loads / sizeof c_loads[0]; i++) {
		struct timespec a, b;
		size_t got;

		if (strcmp(c_loads[i].name, argv[1]) != 0)
			continue;
		if (argc == 4 && c_loads[i].load(argv[3]) == SIZE_MAX)
			return 1;
		clock_gettime(CLOCK_MONOTONIC, &a);
		got = c_loads[i].load(argv[2]);
		clock_gettime(CLOCK_MONOTONIC, &b);
		if (got == SIZE_MAX)
			return 1;
		printf("%lld\n",
		       (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
		return 0;
	}
	return 2;
}
