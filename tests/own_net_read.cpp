// SPDX-License-Identifier: MIT
// A program with its own zv::net_read, linked with the static archive: the
// library's loads must still use the library's routine, not this one.
#include <zv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace zv {
ssize_t net_read(int, void *, size_t)
{
	errno = EIO;
	return -1;
}
} // namespace zv

int main()
{
	static const char data[] = "own net_read";
	char path[] = "/tmp/zv_own_net_read.XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0) {
		perror("mkstemp");
		return EXIT_FAILURE;
	}
	close(fd);
	zv_dumpdata(path, data, sizeof data);
	void *buf;
	size_t size = 0;
	int err = zv_undumpdata(path, &buf, &size);
	unlink(path);
	if (err) {
		std::fprintf(stderr, "load: %s\n", std::strerror(err));
		return EXIT_FAILURE;
	}
	bool same = size == sizeof data && std::memcmp(buf, data, size) == 0;
	std::free(buf);
	return same ? EXIT_SUCCESS : EXIT_FAILURE;
}
