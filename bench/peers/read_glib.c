/* SPDX-License-Identifier: MIT */
/* g_file_get_contents: usage read_glib PATH N [WARM]. Each time covers the
 * load and the release of its block, as the benchmark's own loads do. WARM is
 * loaded once first, untimed. */
#define _POSIX_C_SOURCE 200809L
#include <glib.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv)
{
	int n = argc >= 3 ? atoi(argv[2]) : 0;
	gchar *data;
	gsize len;

	if (argc == 4) {
		if (!g_file_get_contents(argv[3], &data, &len, NULL))
			return 1;
		g_free(data);
	}
	for (int i = 0; i < n; i++) {
		struct timespec a, b;

		clock_gettime(CLOCK_MONOTONIC, &a);
		if (!g_file_get_contents(argv[1], &data, &len, NULL))
			return 1;
		g_free(data);
		clock_gettime(CLOCK_MONOTONIC, &b);
		printf("%lld\n",
		       (long long)(b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec));
	}
	return 0;
}
