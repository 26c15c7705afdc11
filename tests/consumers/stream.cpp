// SPDX-License-Identifier: MIT
// An outside C++17 program on zv.hpp: writes a file through zv::ofstream,
// replaces it with zv::replace, loads it back with zv::load and checks the
// bytes each time.
#include <zv.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

int main()
{
	char name[] = "/tmp/zv_consumer.XXXXXX";
	int fd = mkstemp(name);
	if (fd < 0) {
		std::perror("mkstemp");
		return EXIT_FAILURE;
	}
	close(fd);
	const std::filesystem::path path(name);
	bool same = false;
	try {
		zv::ofstream out(path, ZV_NOSYNC);
		out << "consumer " << 1 << std::endl;
		if (std::error_code ec = out.commit())
			throw std::filesystem::filesystem_error("zv::ofstream", path, ec);
		same = zv::load(path).view() == "consumer 1\n";
		const std::string data("consumer\0bytes\n", 15);
		zv::replace(path, data);
		same = same && zv::load(path).view() == data;
	} catch (const std::exception &e) {
		std::cerr << e.what() << '\n';
	}
	unlink(name);
	const char *verdict = same ? "round trip ok" : "bytes differ";
	std::cout << "libzv " << ZV_VERSION << " (zv.hpp): " << verdict << '\n';
	return same ? EXIT_SUCCESS : EXIT_FAILURE;
}
