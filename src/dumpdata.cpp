// SPDX-License-Identifier: MIT
#include "zv.h"

#include "net.h"
#include "open.h"

#include <fcntl.h>
#include <pthread.h>

using zv::close_file_handler;
using zv::net_write;
using zv::open_file;

extern "C" void zv_dumpdata(const char *filename, const void *buf, size_t size)
{
	int fd = open_file(filename, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0640);
	if (fd < 0)
		return;
	// A thread cancelled in a write still closes the descriptor.
	pthread_cleanup_push(close_file_handler, &fd);
	net_write(fd, buf, size);
	pthread_cleanup_pop(1);
}
