/* SPDX-License-Identifier: MIT */
/*
 * The helper of bench/group_guest.sh's guest (Linux only), where there is no
 * dmsetup:
 *
 *   zv_group_guest delay NAME DEV SECTORS FLUSH_MS
 *       maps SECTORS of DEV through dm-delay, flushes delayed by FLUSH_MS,
 *       reads and writes not; prints the new device (/dev/dm-N)
 *   zv_group_guest latency DEV COUNT
 *       fsyncs the block device DEV COUNT times (each an empty flush) and
 *       prints the mean milliseconds
 *   zv_group_guest mark DEV OFFSET TEXT
 *       writes TEXT in a 4 KiB block at OFFSET of DEV, past the page cache,
 *       for the host to find in the write log
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

static void dm_init(struct dm_ioctl *io, size_t size, const char *name)
{
	memset(io, 0, size);
	io->version[0] = DM_VERSION_MAJOR;
	io->data_size = (unsigned)size;
	io->data_start = sizeof *io;
	snprintf(io->name, sizeof io->name, "%s", name);
}

static int delay(const char *name, const char *dev, unsigned long long sectors, const char *ms)
{
	union {
		struct dm_ioctl io;
		char buf[16384];
	} u;
	struct dm_target_spec *t = (struct dm_target_spec *)(u.buf + sizeof u.io);
	char *params = (char *)(t + 1);
	int c = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);

	if (c < 0)
		return perror("/dev/mapper/control"), 1;
	dm_init(&u.io, sizeof u.io, name);
	if (ioctl(c, DM_DEV_CREATE, &u.io) != 0)
		return perror("DM_DEV_CREATE"), 1;
	dm_init(&u.io, sizeof u, name);
	u.io.target_count = 1;
	t->sector_start = 0;
	t->length = sectors;
	snprintf(t->target_type, sizeof t->target_type, "delay");
	snprintf(params, sizeof u - (size_t)(params - u.buf), "%s 0 0 %s 0 0 %s 0 %s", dev, dev,
	         dev, ms);
	if (ioctl(c, DM_TABLE_LOAD, &u.io) != 0)
		return perror("DM_TABLE_LOAD"), 1;
	dm_init(&u.io, sizeof u.io, name);
	if (ioctl(c, DM_DEV_SUSPEND, &u.io) != 0)
		return perror("DM_DEV_SUSPEND"), 1;
	printf("/dev/dm-%u\n", minor(u.io.dev));
	return 0;
}

static double now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int latency(const char *dev, long count)
{
	int fd = open(dev, O_RDONLY | O_CLOEXEC);
	double start;
	long i;

	if (fd < 0 || count <= 0)
		return perror(dev), 1;
	start = now_ms();
	for (i = 0; i < count; i++)
		if (fsync(fd) != 0)
			return perror("fsync"), 1;
	printf("%.3f\n", (now_ms() - start) / (double)count);
	return 0;
}

static int mark(const char *dev, long long offset, const char *text)
{
	void *block;
	int fd = open(dev, O_WRONLY | O_DIRECT | O_CLOEXEC);

	if (fd < 0 || posix_memalign(&block, 4096, 4096) != 0)
		return perror(dev), 1;
	memset(block, 0, 4096);
	snprintf(block, 4096, "zvgg %s\n", text);
	if (pwrite(fd, block, 4096, offset) != 4096)
		return perror("mark"), 1;
	return close(fd) != 0;
}

int main(int argc, char **argv)
{
	if (argc == 6 && strcmp(argv[1], "delay") == 0)
		return delay(argv[2], argv[3], strtoull(argv[4], NULL, 10), argv[5]);
	if (argc == 4 && strcmp(argv[1], "latency") == 0)
		return latency(argv[2], strtol(argv[3], NULL, 10));
	if (argc == 5 && strcmp(argv[1], "mark") == 0)
		return mark(argv[2], strtoll(argv[3], NULL, 10), argv[4]);
	fprintf(stderr, "usage: see bench/group_guest.c\n");
	return 2;
}
