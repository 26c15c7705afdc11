/* SPDX-License-Identifier: MIT */
/*
 * An nbdkit filter that records every write (with its data) and every
 * flush that reaches the disk, in the order the disk sees them, to
 * logfile=PATH (the format is in README.md). Requests are served one at a
 * time, so the log's order is the disk's. FUA, trim and zeroing are not
 * offered: the client then sends plain writes and flushes, the only two
 * kinds the log holds.
 *
 *   nbdkit --filter=./logwrites.so file file=disk.img logfile=disk.log
 */
#define NBDKIT_API_VERSION 2
#include <nbdkit-filter.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { KIND_WRITE = 1, KIND_FLUSH = 2 };

static char *log_name;
static int log_fd = -1;

static int put(const void *p, size_t len)
{
	const char *c = p;

	while (len > 0) {
		ssize_t n = write(log_fd, c, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		c += n;
		len -= (size_t)n;
	}
	return 0;
}

/* One record: kind and length (u32), offset (u64), little-endian, then
 * the data of a write. */
static int record(uint32_t kind, const void *data, uint32_t len, uint64_t offset)
{
	unsigned char head[16];
	int i;

	for (i = 0; i < 4; i++) {
		head[i] = (unsigned char)(kind >> (8 * i));
		head[4 + i] = (unsigned char)(len >> (8 * i));
	}
	for (i = 0; i < 8; i++)
		head[8 + i] = (unsigned char)(offset >> (8 * i));
	if (put(head, sizeof head) != 0 || (data && put(data, len) != 0)) {
		nbdkit_error("logfile: %m");
		return -1;
	}
	return 0;
}

static int logw_config(nbdkit_next_config *next, nbdkit_backend *nxdata, const char *key,
                       const char *value)
{
	if (strcmp(key, "logfile") != 0)
		return next(nxdata, key, value);
	free(log_name);
	log_name = nbdkit_absolute_path(value);
	return log_name ? 0 : -1;
}

static int logw_config_complete(nbdkit_next_config_complete *next, nbdkit_backend *nxdata)
{
	if (!log_name) {
		nbdkit_error("logfile=PATH is needed");
		return -1;
	}
	return next(nxdata);
}

static int logw_thread_model(void)
{
	return NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS;
}

static int logw_get_ready(int thread_model)
{
	(void)thread_model;
	log_fd = open(log_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (log_fd < 0) {
		nbdkit_error("%s: %m", log_name);
		return -1;
	}
	return put("ZVCSLOG1", 8);
}

static void logw_unload(void)
{
	if (log_fd >= 0)
		close(log_fd);
	free(log_name);
}

static int logw_none(nbdkit_next *next, void *handle)
{
	(void)next;
	(void)handle;
	return 0;
}

static int logw_can_fua(nbdkit_next *next, void *handle)
{
	(void)next;
	(void)handle;
	return NBDKIT_FUA_NONE;
}

static int logw_can_cache(nbdkit_next *next, void *handle)
{
	(void)next;
	(void)handle;
	return NBDKIT_CACHE_NONE;
}

static int logw_pwrite(nbdkit_next *next, void *handle, const void *buf, uint32_t count,
                       uint64_t offset, uint32_t flags, int *err)
{
	(void)handle;
	if (next->pwrite(next, buf, count, offset, flags, err) == -1)
		return -1;
	if (record(KIND_WRITE, buf, count, offset) != 0) {
		*err = EIO;
		return -1;
	}
	return 0;
}

static int logw_flush(nbdkit_next *next, void *handle, uint32_t flags, int *err)
{
	(void)handle;
	if (next->flush(next, flags, err) == -1)
		return -1;
	if (record(KIND_FLUSH, NULL, 0, 0) != 0) {
		*err = EIO;
		return -1;
	}
	return 0;
}

static struct nbdkit_filter filter = {
    .name = "logwrites",
    .longname = "libzv crash-state recorder",
    .config = logw_config,
    .config_complete = logw_config_complete,
    .config_help = "logfile=PATH     (required) where the writes and flushes go",
    .thread_model = logw_thread_model,
    .get_ready = logw_get_ready,
    .unload = logw_unload,
    .can_trim = logw_none,
    .can_zero = logw_none,
    .can_fast_zero = logw_none,
    .can_extents = logw_none,
    .can_multi_conn = logw_none,
    .can_fua = logw_can_fua,
    .can_cache = logw_can_cache,
    .pwrite = logw_pwrite,
    .flush = logw_flush,
};

NBDKIT_REGISTER_FILTER(filter)
