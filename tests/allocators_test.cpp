// SPDX-License-Identifier: MIT
// Under an allocator preloaded in the C library's place, loads leave the
// process holding what loads by hand leave: the library neither realigns
// nor hints blocks that are not the C library's own mappings.

#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t MiB = size_t{1} << 20;

struct Held {
	std::string malloc_from;
	long maps_before = -1, maps_after = -1, rss_before = -1, rss_after = -1, peak = -1; // KiB
};

// Runs the helper with preload as LD_PRELOAD (none if empty) and reads its
// line; malloc_from stays empty if it failed.
Held run_helper(const std::string &preload, const char *mode, const std::vector<std::string> &files)
{
	std::vector<std::string> args = {ZV_ALLOC_HELPER, mode, "400"};
	args.insert(args.end(), files.begin(), files.end());
	Held h;
	int out[2];
	if (pipe(out) != 0)
		return h;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		close(out[1]);
		if (preload.empty())
			unsetenv("LD_PRELOAD");
		else
			setenv("LD_PRELOAD", preload.c_str(), 1);
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		fixtures::child_exit(127);
	}
	close(out[1]);
	std::string text;
	char buf[512];
	for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(n));
	close(out[0]);
	int status = 0;
	if (pid < 0 || fixtures::wait_pid(pid, &status) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status))
		return h;
	char from[4096];
	if (sscanf(text.c_str(), "%4095s %ld %ld %ld %ld %ld", from, &h.maps_before, &h.maps_after,
	           &h.rss_before, &h.rss_after, &h.peak) == 6)
		h.malloc_from = from;
	return h;
}

struct Allocator {
	const char *name;
	const char *path; // empty: the C library's own, or not found
};

void PrintTo(const Allocator &a, std::ostream *os)
{
	*os << a.name;
}

class PreloadedLoads : public ::testing::TestWithParam<Allocator> {};

TEST_P(PreloadedLoads, HoldWhatLoadsByHandHold)
{
	const Allocator &a = GetParam();
	if (std::string(a.name) != "libc" && !*a.path)
		GTEST_SKIP() << a.name << " is not installed (Debian: " << a.name
		             << "'s runtime package)";
	fixtures::TempDir dir;
	ZV_SKIP_UNLESS_ROOM(dir.path(), MiB, 256 * MiB);
	// Sizes from 64 KiB to 40 MiB: glibc's heap and mappings, and past its
	// largest mmap threshold.
	std::vector<std::string> files;
	for (size_t size = 64 << 10;; size = size * 3 / 2 + 4099) {
		size = size < 40 * MiB ? size : 40 * MiB;
		files.push_back(dir / std::to_string(size));
		ASSERT_TRUE(fixtures::sparse_file(files.back(), static_cast<off_t>(size)));
		if (size == 40 * MiB)
			break;
	}
	Held lib = run_helper(a.path, "lib", files), hand = run_helper(a.path, "hand", files);
	ASSERT_FALSE(lib.malloc_from.empty()) << "the helper failed under " << a.name;
	ASSERT_FALSE(hand.malloc_from.empty()) << "the helper failed under " << a.name;
	if (*a.path && lib.malloc_from != a.path)
		GTEST_SKIP() << a.name << " did not take malloc's place (" << lib.malloc_from
		             << "): built for another architecture?";
	// glibc's mappings are the same from run to run; another allocator's
	// own bookkeeping (mimalloc 3's, on a loaded machine) may leave one
	// more or less, while a mapping kept by each of the 400 loads would
	// show by hundreds.
	long slack_maps = *a.path ? 1 : 0;
	EXPECT_LE(lib.maps_after - lib.maps_before, hand.maps_after - hand.maps_before + slack_maps)
	    << a.name;
	// Allocators that return memory to the kernel on a timer leave some
	// megabytes more or less resident from one run to the next.
	long slack_kib = 8 << 10;
	EXPECT_LE(lib.rss_after - lib.rss_before, hand.rss_after - hand.rss_before + slack_kib)
	    << a.name << ": KiB resident after, with the library " << lib.rss_after << ", by hand "
	    << hand.rss_after;
	EXPECT_LE(lib.peak, hand.peak + slack_kib) << a.name;
}

INSTANTIATE_TEST_SUITE_P(
    Allocators, PreloadedLoads,
    ::testing::Values(Allocator{"libc", ""}, Allocator{"tcmalloc", ZV_TCMALLOC},
                      Allocator{"jemalloc", ZV_JEMALLOC}, Allocator{"mimalloc", ZV_MIMALLOC}),
    [](const ::testing::TestParamInfo<Allocator> &param) { return std::string(param.param.name); });

} // namespace
