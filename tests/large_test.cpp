// SPDX-License-Identifier: MIT
// More than 2 GiB through one call each way. Labelled `large`: they need a
// few GiB of memory and disk, and skip, saying which, when either is short.
// A 32-bit process cannot hold such a block: there the load must fail
// cleanly instead.
#include "fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t GiB = off_t{1} << 30;

// A malloc block that frees itself.
using Block = std::unique_ptr<char, decltype(&free)>;

TEST(Large, LoadSparseFileOverTwoGiB)
{
	fixtures::TempDir dir;
	std::string path = dir / "sparse";
	const off_t size = 2 * GiB + 1000;
	ZV_SKIP_UNLESS_ROOM(dir.path(), 1 << 20,
	                    sizeof(size_t) < 8 ? 0 : static_cast<uint64_t>(size));
	ASSERT_TRUE(fixtures::sparse_file(path, size));
	// Marks at both ends and across the places a transfer may split.
	const struct {
		off_t at;
		const char *mark;
	} marks[] = {{0, "head"}, {GiB - 2, "1GiB"}, {2 * GiB - 2, "2GiB"}, {size - 4, "tail"}};
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (auto m : marks)
		ASSERT_EQ(pwrite(fd, m.mark, 4, m.at), 4);
	close(fd);

	void *buf = nullptr;
	size_t got = 12345;
	int err = zv_undumpdata(path.c_str(), &buf, &got);
	if (sizeof(size_t) < 8) {
		// malloc refuses a block larger than PTRDIFF_MAX.
		EXPECT_EQ(err, ENOMEM) << strerror(err);
		EXPECT_EQ(buf, nullptr);
		EXPECT_EQ(got, 12345u);
		return;
	}
	ASSERT_EQ(err, 0) << strerror(err);
	Block block(static_cast<char *>(buf), &free);
	ASSERT_EQ(got, static_cast<size_t>(size));
	for (auto m : marks)
		EXPECT_EQ(std::string(block.get() + m.at, 4), m.mark) << m.at;
	EXPECT_EQ(block.get()[GiB / 2], 0);
}

// Not POSIX; without it the mapping may count against the commit limit.
#ifndef MAP_NORESERVE
#define MAP_NORESERVE 0
#endif

// Over 2 GiB saved from a mapping, which a 32-bit process can hold where
// malloc refuses the size. Without 64-bit offsets the save stops at 2 GiB - 1.
TEST(Large, SaveMappedBufferOverTwoGiB)
{
	const size_t size = 2 * static_cast<size_t>(GiB) + (size_t{1} << 20);
	void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
	                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (map == MAP_FAILED)
		GTEST_SKIP() << "no room for 2 GiB + 1 MiB of address space";
	// Untouched pages read as zeros and take no memory; marks at the ends and
	// across 2 GiB show the bytes land in place.
	auto *bytes = static_cast<char *>(map);
	const struct {
		size_t at;
		const char *mark;
	} marks[] = {{0, "head"}, {(size_t{2} << 30) - 2, "2GiB"}, {size - 4, "tail"}};
	for (auto m : marks)
		memcpy(bytes + m.at, m.mark, 4);
	fixtures::TempDir dir;
	std::string path = dir / "big";
	zv_dumpdata(path.c_str(), bytes, size);
	munmap(map, size);

	struct stat sb = {};
	ASSERT_EQ(stat(path.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_size, static_cast<off_t>(size)) << "the save was cut short";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (auto m : marks) {
		char got[4] = {};
		EXPECT_EQ(pread(fd, got, 4, static_cast<off_t>(m.at)), 4);
		EXPECT_EQ(std::string(got, 4), m.mark) << m.at;
	}
	close(fd);
}

TEST(Large, SaveAndLoadBufferOverTwoGiB)
{
#if SIZE_MAX <= UINT32_MAX
	GTEST_SKIP() << "no object may exceed 2 GiB in a 32-bit process";
#else
	const size_t size = 2 * static_cast<size_t>(GiB) + 5;
	fixtures::TempDir dir;
	ZV_SKIP_UNLESS_ROOM(dir.path(), size, 2 * uint64_t{size});
	Block bytes(static_cast<char *>(malloc(size)), &free);
	ASSERT_TRUE(bytes) << "no room for a block of over 2 GiB";
	// Each 8 bytes hold their own offset, so a byte out of place shows.
	for (uint64_t off = 0; off + 8 <= size; off += 8)
		memcpy(bytes.get() + off, &off, 8);
	memset(bytes.get() + size / 8 * 8, 0x5a, size % 8);
	std::string path = dir / "big";
	zv_dumpdata(path.c_str(), bytes.get(), size);
	struct stat sb = {};
	ASSERT_EQ(stat(path.c_str(), &sb), 0);
	bool full = fixtures::free_bytes(dir.path()) < (1 << 20);
	ASSERT_EQ(sb.st_size, static_cast<off_t>(size))
	    << "the save was cut short"
	    << (full ? ": the disk under " + dir.path() + " is full" : "");

	void *buf = nullptr;
	size_t got = 0;
	int err = zv_undumpdata(path.c_str(), &buf, &got);
	ASSERT_EQ(err, 0) << strerror(err);
	Block loaded(static_cast<char *>(buf), &free);
	ASSERT_EQ(got, size);
	EXPECT_EQ(memcmp(loaded.get(), bytes.get(), size), 0) << "bytes lost or out of place";
#endif
}

} // namespace
