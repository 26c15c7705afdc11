// SPDX-License-Identifier: MIT
// Many threads saving and loading at once, each on a path of its own and all
// on one shared path. Built and run under ThreadSanitizer in CI.
#include "fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int threads = 32;
constexpr int rounds = 300;

// Every save of the shared path writes a prefix of this, which holds no zero
// byte. A save's single write and the truncate in another save's open
// exclude each other, so a load sees a prefix of it, except that a read is
// not atomic with a racing truncate: where another save cut the file while
// the load was reading, the load can find zeros. Or the file shrank under
// the load, which then fails with EINVAL.
const std::string &master()
{
	static const std::string m = [] {
		std::string p = fixtures::pattern(64 << 10, 3);
		for (char &c : p)
			c = c ? c : '\1';
		return p;
	}();
	return m;
}

struct Tally {
	int own_wrong = 0;
	int shared_prefix = 0;
	int shared_zeroed = 0; // a prefix with zeros where a racing save cut it
	int shared_cut = 0;    // EINVAL: the file shrank while being loaded
	int shared_wrong = 0;
};

// Whether p holds master's first size bytes, or zeros in their place.
bool prefix_or_zeros(const char *p, size_t size, bool &zeroed)
{
	zeroed = false;
	if (size > master().size())
		return false;
	if (memcmp(p, master().data(), size) == 0)
		return true;
	for (size_t k = 0; k < size; k++) {
		if (p[k] != master()[k] && p[k] != 0)
			return false;
	}
	zeroed = true;
	return true;
}

void load_shared(const std::string &path, Tally &t)
{
	void *buf = nullptr;
	size_t size = 0;
	bool zeroed = false;
	int err = zv_undumpdata(path.c_str(), &buf, &size);
	if (err == 0 && prefix_or_zeros(static_cast<char *>(buf), size, zeroed))
		(zeroed ? t.shared_zeroed : t.shared_prefix)++;
	else if (err == EINVAL && !buf)
		t.shared_cut++;
	else
		t.shared_wrong++;
	free(buf);
}

void work(unsigned id, const std::string &own, const std::string &shared, Tally &t)
{
	for (unsigned i = 0; i < rounds; i++) {
		std::string bytes =
		    fixtures::pattern((id * 977 + i * 131) % 20000, id * rounds + i);
		zv_dumpdata(own.c_str(), bytes.data(), bytes.size());
		void *buf = nullptr;
		size_t size = 0;
		if (zv_undumpdata(own.c_str(), &buf, &size) != 0 ||
		    std::string(static_cast<char *>(buf), size) != bytes)
			t.own_wrong++;
		free(buf);

		zv_dumpdata(shared.c_str(), master().data(),
		            (id * 7919 + i * 104729) % master().size());
		load_shared(shared, t);
	}
}

TEST(Concurrency, ThreadsSaveAndLoad)
{
	fixtures::TempDir dir;
	std::string shared = dir / "shared";
	zv_dumpdata(shared.c_str(), master().data(), master().size());
	int fds = fixtures::open_fds();

	std::vector<Tally> tallies(threads);
	std::vector<std::thread> pool;
	for (unsigned id = 0; id < threads; id++)
		pool.emplace_back(work, id, dir / ("own" + std::to_string(id)), std::cref(shared),
		                  std::ref(tallies[id]));
	for (std::thread &t : pool)
		t.join();

	Tally sum;
	for (const Tally &t : tallies) {
		sum.own_wrong += t.own_wrong;
		sum.shared_prefix += t.shared_prefix;
		sum.shared_zeroed += t.shared_zeroed;
		sum.shared_cut += t.shared_cut;
		sum.shared_wrong += t.shared_wrong;
	}
	EXPECT_EQ(sum.own_wrong, 0);
	EXPECT_EQ(sum.shared_wrong, 0);
	EXPECT_EQ(sum.shared_prefix + sum.shared_zeroed + sum.shared_cut, threads * rounds);
	EXPECT_EQ(fixtures::open_fds(), fds) << "a descriptor was left open";
	std::printf("shared-path loads: %d prefixes, %d with zeros from a racing truncate, "
	            "%d cut short (EINVAL)\n",
	            sum.shared_prefix, sum.shared_zeroed, sum.shared_cut);
}

} // namespace
