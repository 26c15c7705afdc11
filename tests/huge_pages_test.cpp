// SPDX-License-Identifier: MIT
// A large block that a load hands back is backed by transparent huge pages
// wherever the system's mode lets the load's hint take effect.

#include "fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr size_t MiB = size_t{1} << 20;

// AnonHugePages, in KiB, summed over the mappings in /proc/self/smaps that
// overlap the size bytes at p (the hint may have split the block's mapping).
long anon_huge_kib(const void *p, size_t size)
{
	std::ifstream smaps("/proc/self/smaps");
	auto from = reinterpret_cast<uintptr_t>(p), to = from + size;
	bool overlaps = false;
	long sum = 0;
	for (std::string line; std::getline(smaps, line);) {
		uintmax_t start, end;
		if (sscanf(line.c_str(), "%" SCNxMAX "-%" SCNxMAX " ", &start, &end) == 2 &&
		    line.find(':') > line.find(' ')) {
			overlaps = start < to && from < end;
			continue;
		}
		long kib;
		if (overlaps && sscanf(line.c_str(), "AnonHugePages: %ld kB", &kib) == 1)
			sum += kib;
	}
	return sum;
}

TEST(HugePages, LargeLoadedBlockIsWhollyBackedByHugePages)
{
	std::string mode;
	std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
	if (mode.empty())
		GTEST_SKIP() << "no transparent huge pages on this system";
	if (mode.find("[never]") != std::string::npos)
		GTEST_SKIP() << "transparent huge pages are off here: " << mode;
	if (!std::ifstream("/proc/self/smaps"))
		GTEST_SKIP() << "no /proc/self/smaps to tell what backs a block";

	// Sizes of whole huge pages: a block aligned to one is backed to its end.
	fixtures::TempDir dir;
	for (size_t want : {4 * MiB, 64 * MiB}) {
		std::string path = dir / "sparse";
		ASSERT_TRUE(fixtures::sparse_file(path, static_cast<off_t>(want)));
		void *buf = nullptr;
		size_t size = 0;
		ASSERT_EQ(zv_undumpdata(path.c_str(), &buf, &size), 0);
		long kib = anon_huge_kib(buf, size);
		free(buf);
		EXPECT_EQ(kib, static_cast<long>(want >> 10))
		    << "KiB in huge pages of a " << (want >> 20)
		    << " MiB block; huge pages: " << mode;
	}
}

} // namespace
