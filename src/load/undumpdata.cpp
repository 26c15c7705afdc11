// SPDX-License-Identifier: MIT
#include "zv.h"

#include "block.h"
#include "fs_magic.h"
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

using zv::alloc_block;
using zv::close_file;
using zv::close_file_handler;
using zv::fits_size_t;
using zv::load_fd;
using zv::open_file;
using zv::read_held;
using zv::release_block;
using zv::shrink_block;

// Whether fd lies on one of the kernel's pseudo file systems, where a file
// that holds fewer bytes than it reports has not shrunk: one read gives all.
static bool pseudo_file(int fd)
{
#ifdef __linux__
	// Their files may report more than they hold: a sysfs attribute reports
	// a page, a PCI device's configuration space its whole size to a user
	// who may read only its start.
	static const int64_t kinds[] = {PROC_SUPER_MAGIC,   SYSFS_MAGIC,        DEBUGFS_MAGIC,
	                                TRACEFS_MAGIC,      CONFIGFS_MAGIC,     SECURITYFS_MAGIC,
	                                CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC};
	int64_t type = zv::fs_magic(fd);
	return std::any_of(std::begin(kinds), std::end(kinds),
	                   [type](int64_t kind) { return kind == type; });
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
