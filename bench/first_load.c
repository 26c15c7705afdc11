/* SPDX-License-Identifier: MIT */
/* The C loads as a program of their own, for bench/zv_bench: no bigger than
 * the load needs, as the other languages' peers (bench/peers) are, and run
 * the same way. Built with GLib, it has g_file_get_contents too, so that
 * GLib's load meets the others in the same program.
 *
 *   zv_first_load METHOD PATH N [WARM]
 *
 * Loads WARM first, untimed, if given, then PATH N times, printing the time
 * of each load (and the release of its block) in ns. */
#define _POSIX_C_SOURCE 200809L

#include "loads.h"

#include <time.h>

#ifdef ZV_BENCH_GLIB
#include <glib.h>

static size_t load_glib(const char *path)
{
	gchar *data;
	gsize len;

	if (!g_file_get_contents(path, &data, &len, NULL))
		return SIZE_MAX;
	keep(data);
	g_free(data);
	return len;
}

static const struct loader glib_load = {"glib", load_glib};
#endif

int main(int argc, char **argv)
{
	const struct loader *l = NULL;
	int n;

	if (argc != 4 && argc != 5)
		return 2;
	for (size_t i = 0; i < sizeof c_loads / sizeof c_loads[0]; i++)
		if (strcmp(c_loads[i].name, argv[1]) == 0)
			l = &c_loads[i];
#ifdef ZV_BENCH_GLIB
	if (strcmp(argv[1], glib_load.name) == 0)
		l = &glib_load;
#endif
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
