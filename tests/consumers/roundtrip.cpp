// SPDX-License-Identifier: MIT
// An outside C++ program: saves a string in place, replaces it with the same
// bytes, loads it back, and checks them.
#include <zv.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

int main()
{
	const std::string data("consumer\0bytes\n", 15);
	char path[] = "/tmp/zv_consumer.XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0) {
		std::perror("mkstemp");
		return EXIT_FAILURE;
	}
	close(fd);
	zv_dumpdata(path, data.data(), data.size());

	void *buf = nullptr;
	size_t size = 0;
	int err = zv_replacedata(path, data.data(), data.size(), 0);
	if (!err)
		err = zv_undumpdata(path, &buf, &size);
	unlink(path);
	if (err) {
		std::cerr << path << ": " << std::strerror(err) << '\n';
		return EXIT_FAILURE;
	}
	std::unique_ptr<void, decltype(&std::free)> block(buf, &std::free);
	bool same = std::string(static_cast<char *>(buf), size) == data;
	const char *verdict = same ? "round trip ok" : "bytes differ";
	std::cout << "libzv " << ZV_VERSION << " (C++): " << verdict << '\n';
	return same ? EXIT_SUCCESS : EXIT_FAILURE;
}
