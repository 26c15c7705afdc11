// SPDX-License-Identifier: MIT
#include "zv.h"

#include "block.h"
#include "held.h"
#include "load.h"
#include "open.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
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

// Whether sb has a size for one read to fill. A directory with one keeps its
// size for the caller when that read fails; what has none (a pipe, a FIFO,
// a device, block devices included, a pseudo-file or a directory that
// reports 0) is read as a stream.
static bool one_read(const struct stat &sb)
{
	return (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)) && sb.st_size > 0;
}

// Loads fd as zv_undumpfd reads it, with no limit, from the fstat already
// made. A thread cancelled in a read closes the descriptor.
static int load_stream(int fd, const struct stat &sb, void **buf, size_t *size)
{
	int ret;

	pthread_cleanup_push(close_file_handler, &fd);
	ret = load_fd(fd, sb, buf, size, SIZE_MAX);
	pthread_cleanup_pop(0);
	return ret;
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
		ret = EINVAL;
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
