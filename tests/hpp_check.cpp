// SPDX-License-Identifier: MIT
// Compiled as C++17 and C++20, with exceptions and without: zv.hpp alone,
// each of its parts used once.
#include <zv.hpp>

int hpp_check(const char *path)
{
	std::error_code ec;
	zv::block b = zv::load(path, ec);
	zv::replace(path, b.view(), ZV_NOSYNC, 0600, ec);
	zv::pending save(path, 0, ec);
	save.write("bytes", ec);
	save.commit(ec);
#ifdef __cpp_exceptions
	zv::ofstream out(path);
	out << zv::load_fd(0).size() << '\n';
	return out.commit() ? 1 : 0;
#else
	return ec ? 1 : save.fd();
#endif
}

#ifdef __cpp_exceptions
// A member stream opened again by move assignment: inlined into main, GCC 12
// at -O3 warned falsely within it.
struct Log {
	zv::ofstream out;
	explicit Log(const char *path) : out(path)
	{
		if (!out)
			out = zv::ofstream(path, ZV_NOSYNC);
	}
};

int main(int, char **argv)
{
	Log log(argv[1]);
	return hpp_check(argv[1]) + (log.out.commit() ? 1 : 0);
}
#endif
