/* SPDX-License-Identifier: MIT */
// Opening and closing the descriptors of the library's file functions.
#pragma once

#include <cerrno>
#include <sys/types.h>

namespace zv {

// open(2), retried while a signal interrupts it (FUSE and network file
// systems return EINTR, as does a FIFO waiting for its other end). Returns
// the descriptor, or -1 with errno set by the failing open. Still a
// cancellation point.
int open_file(const char *path, int flags, mode_t mode = 0);

// close(2) that a pending cancellation cannot cut short: the descriptor is
// released whatever the calling thread's cancellation state.
void close_file(int fd);

// call() until it fails other than by EINTR: FUSE and network file systems
// let a signal interrupt calls that local ones complete.
template <typename Call>
auto retried(Call call) -> decltype(call())
{
	decltype(call()) r;
	do
		r = call();
	while (r < 0 && errno == EINTR);
	return r;
}

// Cancellation clean-up handler: close_file(*static_cast<int *>(fd)).
void close_file_handler(void *fd);

} // namespace zv
