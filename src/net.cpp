// SPDX-License-Identifier: MIT
#include "net.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace zv {
namespace {

// Some systems refuse larger requests in one call, and Linux moves at most
// about 2 GiB per call anyway.
constexpr size_t max_request = size_t{1} << 30;

// Moves up to count bytes, stopping early only when a call moves none.
// False, with errno set, when a call fails.
template <typename Byte, typename Call>
bool transfer(int fd, Byte *buf, size_t count, Call call, size_t *done)
{
	*done = 0;
	while (*done < count) {
		size_t n = count - *done;
		if (n > max_request)
			n = max_request;
		ssize_t r = call(fd, buf + *done, n);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (r == 0)
			break;
		*done += static_cast<size_t>(r);
	}
	return true;
}

} // namespace

ssize_t net_read(int fd, void *buf, size_t count)
{
	size_t done;

	if (count > SSIZE_MAX) {
		errno = EOVERFLOW;
		return -1;
	}
	if (!transfer(fd, static_cast<char *>(buf), count, ::read, &done))
		return -1;
	return static_cast<ssize_t>(done);
}

ssize_t net_write(int fd, const void *buf, size_t count)
{
	size_t done;

	if (!transfer(fd, static_cast<const char *>(buf), count, ::write, &done))
		return -1;
	if (done < count) {
		errno = EIO;
		return -1;
	}
	return count > SSIZE_MAX ? SSIZE_MAX : static_cast<ssize_t>(count);
}

} // namespace zv
