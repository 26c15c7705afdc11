// SPDX-License-Identifier: MIT
#include "zv.h"

#include "block.h"
#include "held.h"
#include "load.h"
#include "open.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#if __has_include(<linux/magic.h>)
#include <linux/magic.h>
#endif
#endif

using zv::alloc_block;
using zv::close_file;
using zv::close_file_handler;
using zv::fits_size_t;
using zv::load_fd;
using zv::open_file;
using zv::read_held;
using zv::release_block;
using zv::shrink_block;

#ifdef __linux__
// The kernel's pseudo file systems whose files may report more than they
// hold: a sysfs attribute reports a page, a PCI device's configuration space
// its whole size to a user who may read only its start.
#ifndef PROC_SUPER_MAGIC
#define PROC_SUPER_MAGIC 0x9fa0
#endif
#ifndef SYSFS_MAGIC
#define SYSFS_MAGIC 0x62656572
#endif
#ifndef DEBUGFS_MAGIC
#define DEBUGFS_MAGIC 0x64626720
#endif
#ifndef TRACEFS_MAGIC
#define TRACEFS_MAGIC 0x74726163
#endif
#ifndef CONFIGFS_MAGIC
#define CONFIGFS_MAGIC 0x62656570
#endif
#ifndef SECURITYFS_MAGIC
#define SECURITYFS_MAGIC 0x73636673
#endif
#ifndef CGROUP_SUPER_MAGIC
#define CGROUP_SUPER_MAGIC 0x27e0eb
#endif
#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif
#endif

// Whether fd lies on one of the kernel's pseudo file systems, where a file
// that holds fewer bytes than it reports has not shrunk: one read gives all.
static bool pseudo_file(int fd)
{
#ifdef __linux__
	static const unsigned long kinds[] = {
	    PROC_SUPER_MAGIC, SYSFS_MAGIC,      DEBUGFS_MAGIC,      TRACEFS_MAGIC,
	    CONFIGFS_MAGIC,   SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC};
	struct statfs sf;

	if (fstatfs(fd, &sf) < 0)
		return false;
	auto type = static_cast<unsigned long>(sf.f_type);
	return std::any_of(std::begin(kinds), std::end(kinds),
	                   [type](unsigned long kind) { return kind == type; });
#else
	(void)fd;
	return false;
#endif
}

// Whether sb has a size for one read to fill. A directory with one keeps its
// size for the caller when that read fails; what has none (a pipe, a FIFO,
// a device, block devices included, a pseudo-file or a directory that
// reports 0) is read as a stream.
static bool one_read(const struct stat &sb)
{
	return (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)) && sb.st_size > 0;
}

// Loads fd as zv_undumpfd reads it, with no limit. A thread cancelled in a
// read closes the descriptor.
static int load_stream(int fd, const struct stat &sb, void **buf, size_t *size)
{
	int ret;

	pthread_cleanup_push(close_file_handler, &fd);
	ret = load_fd(fd, sb, buf, size, SIZE_MAX);
	pthread_cleanup_pop(0);
	return ret;
}

// The n bytes that the one read of the block *buf of *size bytes gave: all
// there is of a pseudo-file, handed back in a block of their own; elsewhere
// the file shrank (EINVAL).
static int came_short(int fd, void **buf, size_t *size, size_t n)
{
	if (!pseudo_file(fd))
		return EINVAL;
	shrink_block(buf, n);
	*size = n;
	return 0;
}

extern "C" int zv_undumpdata(const char *filename, void **buf, size_t *size)
{
	struct stat sb;
	ssize_t sret;
	int ret = 0;
	int fd;

	*buf = nullptr;
	fd = open_file(filename, O_RDONLY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		ret = errno;
		goto fail;
	}
	if (fstat(fd, &sb) < 0) {
		ret = errno;
		goto out;
	}
	if (!one_read(sb)) {
		ret = load_stream(fd, sb, buf, size);
		goto out;
	}
	if (!fits_size_t(sb.st_size)) {
		ret = EOVERFLOW;
		goto out;
	}
	*buf = alloc_block(static_cast<size_t>(sb.st_size));
	if (!*buf) {
		ret = ENOMEM;
		goto out;
	}
	*size = static_cast<size_t>(sb.st_size);
	sret = read_held(fd, *buf, *size, buf, fd);
	if (sret < 0)
		ret = errno;
	else if (static_cast<size_t>(sret) != *size)
		ret = came_short(fd, buf, size, static_cast<size_t>(sret));
out:
	if (ret) {
		release_block(*buf);
		*buf = nullptr;
	}
	close_file(fd);
fail:
	if (ret)
		errno = ret;
	return ret;
}
