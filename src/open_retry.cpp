// SPDX-License-Identifier: MIT
#include "open_retry.h"

#include <cerrno>
#include <fcntl.h>

namespace zv {

int open_retry(const char *path, int flags, mode_t mode)
{
	int fd;

	// fd is tested first, as a successful open can leave a stale EINTR.
	do
		fd = open(path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd;
}

} // namespace zv
