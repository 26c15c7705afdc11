// SPDX-License-Identifier: MIT
#include "open.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

// Offsets past 2 GiB in every build, 32-bit ones included (the build defines
// _FILE_OFFSET_BITS=64 for the library's objects).
static_assert(sizeof(off_t) >= 8, "the library needs 64-bit file offsets");

namespace zv {

int open_file(const char *path, int flags, mode_t mode)
{
	int fd;

	do
		fd = open(path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd;
}

void close_file(int fd)
{
	int old;

	pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
	close(fd);
	pthread_setcancelstate(old, nullptr);
}

void close_file_handler(void *fd)
{
	close_file(*static_cast<int *>(fd));
}

} // namespace zv
