// SPDX-License-Identifier: MIT
#include "zv.h"

#include "net.h"

#include <cerrno>
#include <unistd.h>

using zv::net_write;

extern "C" int zv_dumpfd(int fd, const void *buf, size_t size)
{
	// No bytes need no transfer, but a descriptor that cannot be written
	// is still told apart by the one call.
	if (size == 0)
		return write(fd, buf, 0) < 0 ? errno : 0;
	return net_write(fd, buf, size) < 0 ? errno : 0;
}
