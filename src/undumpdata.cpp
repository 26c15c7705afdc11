// SPDX-License-Identifier: MIT
#include "zv.h"

#include "block.h"
#include "net.h"
#include "open.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

using zv::alloc_block;
using zv::close_file;
using zv::fits_size_t;
using zv::net_read;
using zv::open_file;

// What a load holds, for a thread cancelled in its read to release.
struct held {
	int fd;
	void **buf;
};

static void release_held(void *arg)
{
	auto *h = static_cast<held *>(arg);
	free(*h->buf);
	*h->buf = nullptr;
	close_file(h->fd);
}

// net_read into *buf, freeing the block and closing fd should the thread be
// cancelled in the read, the load's one cancellation point after its open.
static ssize_t read_cancellable(int fd, void **buf, size_t size)
{
	held h = {fd, buf};
	ssize_t sret;

	pthread_cleanup_push(release_held, &h);
	sret = net_read(fd, *buf, size);
	pthread_cleanup_pop(0);
	return sret;
}

extern "C" int zv_undumpdata(const char *filename, void **buf, size_t *size)
{
	struct stat sb;
	ssize_t sret;
	int ret = 0;
	int fd;

	*buf = nullptr;
	fd = open_file(filename, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	if (fstat(fd, &sb) < 0) {
		ret = errno;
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
	sret = read_cancellable(fd, buf, *size);
	if (sret < 0)
		ret = errno;
	else if (static_cast<size_t>(sret) != *size)
		ret = EINVAL;
out:
	if (ret) {
		free(*buf);
		*buf = nullptr;
	}
	close_file(fd);
	return ret;
}
