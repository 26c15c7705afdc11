// SPDX-License-Identifier: MIT
#include "net.h"

#include <cerrno>
#include <unistd.h>

namespace zv {
namespace {

// Some systems refuse larger requests in one call, and Linux moves at most
// about 2 GiB per call anyway.
constexpr size_t max_request = size_t{1} << 30;

template <typename Byte, typename Call>
ssize_t transfer(int fd, Byte *buf, size_t count, Call call)
{
	size_t done = 0;

	while (done < count) {
		size_t n = count - done;
		if (n > max_request)
			n = max_request;
		ssize_t r = call(fd, buf + done, n);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (r == 0)
			break;
		done += static_cast<size_t>(r);
	}
	return static_cast<ssize_t>(done);
}

} // namespace

ssize_t net_read(int fd, void *buf, size_t count)
{
	return transfer(fd, static_cast<char *>(buf), count, ::read);
}

ssize_t net_write(int fd, const void *buf, size_t count)
{
	return transfer(fd, static_cast<const char *>(buf), count, ::write);
}

} // namespace zv
