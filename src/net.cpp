// SPDX-License-Identifier: MIT
#include "net.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

namespace zv {
namespace {

// Some systems refuse larger requests in one call, and Linux moves at most
// about 2 GiB per call anyway.
constexpr size_t max_request = size_t{1} << 30;

// Moves up to count bytes, stopping early only when `stalls` calls in a row
// move none. False, with errno set, when a call fails.
template <typename Byte, typename Call>
bool transfer(int fd, Byte *buf, size_t count, Call call, int stalls, size_t *done)
{
	*done = 0;
	for (int idle = 0; *done < count;) {
		size_t n = count - *done;
		if (n > max_request)
			n = max_request;
		ssize_t r = call(fd, buf + *done, n);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (r == 0) {
			if (++idle == stalls)
				break;
			continue;
		}
		idle = 0;
		*done += static_cast<size_t>(r);
	}
	return true;
}

bool would_block(int err)
{
#if EWOULDBLOCK != EAGAIN
	if (err == EWOULDBLOCK)
		return true;
#endif
	return err == EAGAIN;
}

// A write that waits where a non-blocking descriptor is full, until it takes
// more. An error poll reports comes from the next write.
ssize_t write_waiting(int fd, const char *buf, size_t count)
{
	for (;;) {
		ssize_t r = ::write(fd, buf, count);
		if (r >= 0 || !would_block(errno))
			return r;
		struct pollfd p = {fd, POLLOUT, 0};
		while (poll(&p, 1, -1) < 0)
			if (errno != EINTR)
				return -1;
	}
}

} // namespace

ssize_t net_read(int fd, void *buf, size_t count)
{
	size_t done;

	if (count > SSIZE_MAX) {
		errno = EOVERFLOW;
		return -1;
	}
	if (!transfer(fd, static_cast<char *>(buf), count, ::read, 1, &done))
		return -1;
	return static_cast<ssize_t>(done);
}

ssize_t net_write(int fd, const void *buf, size_t count)
{
	size_t done;

	// A write may move nothing yet hold back its error, which the next
	// one gives (9p, for a full disk).
	if (!transfer(fd, static_cast<const char *>(buf), count, write_waiting, 2, &done))
		return -1;
	if (done < count) {
		errno = EIO;
		return -1;
	}
	return count > SSIZE_MAX ? SSIZE_MAX : static_cast<ssize_t>(count);
}

} // namespace zv
