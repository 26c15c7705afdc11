// SPDX-License-Identifier: MIT
#include "zv.h"

#include "block.h"
#include "held.h"
#include "open.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using zv::alloc_block;
using zv::close_file;
using zv::fits_size_t;
using zv::open_file;
using zv::read_held;

// On success the caller frees *buf; on failure it is null. *size is set only after allocation, so
// earlier failures leave it untouched.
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
	// With a 32-bit size_t, a file of 4 GiB + 3 bytes would convert to 3.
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
		// Still null if the failure preceded the allocation, which free accepts.
		free(*buf);
		*buf = nullptr;
	}
	close_file(fd);
	return ret;
}
