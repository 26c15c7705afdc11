/* SPDX-License-Identifier: MIT */
/*
 * An nbdkit filter that makes every flush take flush-delay=MS milliseconds
 * longer (fractions allowed), for bench/group_guest.sh: a disk whose cache
 * flush costs what a real one's does, below the guest kernel's timer tick
 * that rounds dm-delay's delays up.
 *
 *   nbdkit --filter=./flushdelay.so file file=disk.img flush-delay=1
 */
#define NBDKIT_API_VERSION 2
#include <nbdkit-filter.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double delay_ms;

static int fd_config(nbdkit_next_config *next, nbdkit_backend *nxdata, const char *key,
                     const char *value)
{
	char *end;

	if (strcmp(key, "flush-delay") != 0)
		return next(nxdata, key, value);
	delay_ms = strtod(value, &end);
	if (*end || delay_ms < 0) {
		nbdkit_error("flush-delay=%s: not milliseconds", value);
		return -1;
	}
	return 0;
}

static int fd_flush(nbdkit_next *next, void *handle, uint32_t flags, int *err)
{
	struct timespec t;

	(void)handle;
	t.tv_sec = (time_t)(delay_ms / 1000);
	t.tv_nsec = (long)((delay_ms - (double)t.tv_sec * 1000) * 1e6);
	while (nanosleep(&t, &t) != 0 && errno == EINTR)
		;
	return next->flush(next, flags, err);
}

static struct nbdkit_filter filter = {
    .name = "flushdelay",
    .longname = "libzv benchmark's flush delay",
    .config = fd_config,
    .config_help = "flush-delay=MS    milliseconds added to each flush",
    .flush = fd_flush,
};

NBDKIT_REGISTER_FILTER(filter)
