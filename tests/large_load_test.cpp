// SPDX-License-Identifier: MIT
// Large loads, whose blocks get the huge-page hint when they sit in a mapping
// of their own, leave no mappings behind, split no heap mapping, and raise the
// peak resident size by no more than the file's own size.

#include "fixtures.h"
#include "load/block.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t MiB = size_t{1} << 20;

// Reads a /proc file into buf without allocating, so that measuring does not
// move the heap; returns the count read.
size_t read_proc(const char *path, char *buf, size_t cap)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	size_t n = 0;
	for (ssize_t r; n < cap && (r = read(fd, buf + n, cap - n)) > 0;)
		n += static_cast<size_t>(r);
	close(fd);
	return n;
}

long mappings()
{
	static char buf[1 << 20];
	size_t n = read_proc("/proc/self/maps", buf, sizeof buf);
	long lines = 0;
	for (size_t i = 0; i < n; i++)
		lines += buf[i] == '\n';
	return lines;
}

// A field of /proc/self/status, in KiB.
size_t status_kib(const char *field)
{
	char buf[8192];
	size_t n = read_proc("/proc/self/status", buf, sizeof buf - 1);
	buf[n] = '\0';
	const char *at = strstr(buf, field);
	return at ? static_cast<size_t>(strtoull(at + strlen(field) + 1, nullptr, 10)) : 0;
}

// The kernel keeps resident counts per CPU and sums them lazily, so a reading
// may be off by a batch of pages for each CPU; the child also faults in code.
size_t rss_slack()
{
	size_t cpus = static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF));
	size_t batch = cpus * 2 > 32 ? cpus * 2 : 32;
	return batch * cpus * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + MiB;
}

// After fork the heap's mapping cannot grow in place (the kernel merges no
// memory still shared with the parent), so its first growth would count as a
// mapping more. Grow it once, and keep a block at its top for the child's life.
void grow_heap_past_fork()
{
	static void *blocks[256];
	void *start = sbrk(0);
	size_t n = 0;
	while (n < 256 && sbrk(0) == start)
		blocks[n++] = malloc(64 << 10);
	for (size_t i = 0; i + 1 < n; i++)
		free(blocks[i]);
}

// glibc keeps up to twice its mmap threshold (at most 32 MiB) of freed heap.
constexpr size_t heap_kept = 64 * MiB;

struct Usage {
	long maps_before, maps_most, maps_after;
	size_t rss_before, peak, rss_after; // bytes
	int failed_loads;
};

// Loads each path in turn, in a forked child so the peak starts at the
// resident size of the moment, after setting the child's allocator up (with
// setup, if given).
Usage loads_in_child(const std::vector<std::string> &paths, void (*setup)() = nullptr)
{
	Usage u{};
	int fd[2];
	if (pipe(fd) != 0)
		return u;
	pid_t pid = fork();
	if (pid == 0) {
		close(fd[0]);
		if (setup)
			setup();
		grow_heap_past_fork();
		u.maps_before = u.maps_most = mappings();
		u.rss_before = status_kib("VmRSS") << 10;
		for (auto &p : paths) {
			void *buf;
			size_t size;
			u.failed_loads += zv_undumpdata(p.c_str(), &buf, &size) != 0;
			long m = mappings();
			u.maps_most = m > u.maps_most ? m : u.maps_most;
			free(buf);
		}
		u.maps_after = mappings();
		u.rss_after = status_kib("VmRSS") << 10;
		u.peak = status_kib("VmHWM") << 10;
		fixtures::child_exit(write(fd[1], &u, sizeof u) == sizeof u ? 0 : 1);
	}
	close(fd[1]);
	if (pid < 0 || read(fd[0], &u, sizeof u) != sizeof u)
		u.failed_loads = -1;
	close(fd[0]);
	int status;
	if (pid > 0)
		fixtures::wait_pid(pid, &status);
	return u;
}

// A sparse file: its pages read as zeros and take no disk space.
std::string sparse_file(const fixtures::TempDir &dir, size_t size)
{
	std::string path = dir / std::to_string(size);
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
	close(fd);
	return path;
}

constexpr const char *no_status = "no /proc/self/status to read resident sizes from";

TEST(LargeLoads, PeakResidentSizeStaysNearTheFile)
{
	if (status_kib("VmRSS") == 0)
		GTEST_SKIP() << no_status;
	fixtures::TempDir dir;
	ZV_SKIP_UNLESS_ROOM(dir.path(), MiB, 2 * 256 * MiB);
	struct {
		size_t size, slack;
	} cases[] = {{256 * MiB, 256 * MiB / 50}, {33 * MiB, 2 * MiB}};
	for (auto &c : cases) {
		Usage u = loads_in_child({sparse_file(dir, c.size)});
		ASSERT_EQ(u.failed_loads, 0);
		EXPECT_LE(u.peak - u.rss_before, c.size + c.slack)
		    << c.size << " bytes: peak " << u.peak << ", before " << u.rss_before;
	}
}

// Takes a load by hand of path, the block kept: open, fstat, malloc, read.
void *load_by_hand(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat sb;
	void *buf = nullptr;
	if (fd >= 0 && fstat(fd, &sb) == 0 && (buf = malloc(static_cast<size_t>(sb.st_size))))
		if (read(fd, buf, static_cast<size_t>(sb.st_size)) != sb.st_size) {
			free(buf);
			buf = nullptr;
		}
	if (fd >= 0)
		close(fd);
	return buf;
}

#ifdef __GLIBC__
// Whether glibc gave buf a mapping of its own: its usable size runs to a page
// boundary.
bool mapped(void *buf)
{
	return (reinterpret_cast<uintptr_t>(buf) + malloc_usable_size(buf)) % zv::page_size() == 0;
}

// Whether glibc maps a block of size on its own now. The probe is shrunk
// before it is freed, which would lift the mmap threshold to its size.
bool maps_alone(size_t size)
{
	void *probe = malloc(size);
	bool alone = probe && mapped(probe);
	void *small = realloc(probe, 1);
	free(small ? small : probe);
	return alone;
}

// A block glibc maps on its own comes aligned to a page, or to a huge page if
// it holds one, from the smallest size the rule takes up. In a child whose
// threshold is set where it starts, and whose heap cannot serve the block.
TEST(LargeLoads, MappedBlocksComeAligned)
{
	if (!zv::libc_allocator())
		GTEST_SKIP() << "malloc is not the C library's here";
	fixtures::TempDir dir;
	size_t huge = zv::huge_page_size(), page = zv::page_size();
	for (size_t size : {size_t{128} << 10, MiB + 5, 2 * MiB, 64 * MiB + 5}) {
		std::string path = sparse_file(dir, size);
		size_t align = huge && size >= huge ? huge : page;
		int r = fixtures::in_child([&] {
			mallopt(M_MMAP_THRESHOLD, 128 << 10);
			// Take the top of the heap, so that it cannot serve the block.
			size_t keep = mallinfo2().keepcost;
			void *top = malloc(keep > 64 ? keep - 64 : 0);
			void *probe = malloc(size);
			bool mapped_alone = mapped(probe);
			free(probe);
			if (!mapped_alone)
				return 2;
			void *buf;
			size_t got;
			if (zv_undumpdata(path.c_str(), &buf, &got) != 0 || got != size)
				return 3;
			bool aligned = reinterpret_cast<uintptr_t>(buf) % align == 0;
			free(buf);
			free(top);
			return aligned ? 0 : 1;
		});
		if (r == 2)
			GTEST_SKIP() << "the heap serves a block of " << size << " bytes here";
		EXPECT_EQ(r, 0) << size << " bytes, want aligned to " << align;
	}
}
#endif

// A load whose aligned block cannot be had, for want of address space, hands
// back the block malloc gave: it fails only where malloc(size) fails.
TEST(LargeLoads, AddressSpaceForMallocIsEnough)
{
	if (status_kib("VmRSS") == 0)
		GTEST_SKIP() << no_status;
	fixtures::TempDir dir;
	size_t size = 100 * MiB;
	ZV_SKIP_UNLESS_ROOM(dir.path(), MiB, 2 * size);
	std::string path = sparse_file(dir, size);
	int r = fixtures::in_child([&] {
		if (!fixtures::limit_address_space(size + MiB))
			return 2;
		void *probe = malloc(size);
		if (!probe)
			return 3;
		free(probe);
		void *buf;
		size_t got;
		int err = zv_undumpdata(path.c_str(), &buf, &got);
		free(buf);
		return err == 0 && got == size ? 0 : 1;
	});
	if (r == 2 || r == 3)
		GTEST_SKIP() << (r == 2 ? "cannot limit the address space here"
		                        : "malloc fails under the limit here");
	EXPECT_EQ(r, 0) << "the load failed where malloc(" << size << ") succeeds";
}

// A load leaves glibc's mmap threshold where a load by hand leaves it: a
// block kept, later blocks of 8 MiB still come as mappings, given back when
// freed. Each in a child of the same process, so both start alike.
TEST(LargeLoads, KeptBlockLeavesLaterBlocksMapped)
{
	if (status_kib("VmRSS") == 0)
		GTEST_SKIP() << no_status;
	fixtures::TempDir dir;
	std::string path = sparse_file(dir, 30 * MiB);
	// MiB more resident after the blocks, at most 250 (an exit status).
	auto grown_mib = [&](bool library) {
		return fixtures::in_child([&] {
			void *kept = nullptr;
			size_t got;
			if (library ? zv_undumpdata(path.c_str(), &kept, &got) != 0
			            : !(kept = load_by_hand(path)))
				return 255;
			size_t before = status_kib("VmRSS");
			void *blocks[5];
			for (auto &b : blocks)
				memset(b = malloc(8 * MiB), 1, 8 * MiB);
			for (auto &b : blocks)
				free(b);
			size_t grown = (status_kib("VmRSS") - before) >> 10;
			free(kept);
			return static_cast<int>(grown < 250 ? grown : 250);
		});
	};
	int by_hand = grown_mib(false), library = grown_mib(true);
	ASSERT_NE(by_hand, 255);
	ASSERT_NE(library, 255);
	EXPECT_LE(library, by_hand + static_cast<int>(rss_slack() / MiB))
	    << "MiB resident more after five blocks of 8 MiB, by hand " << by_hand;
}

#ifdef __GLIBC__
// Where glibc may map no block past the load's first, the aligned block
// comes from the heap: the load keeps malloc's mapped block instead, so that
// no hint splits the heap and no heap stays grown by the file.
TEST(LargeLoads, AlignedBlockFromTheHeapIsNotKept)
{
	if (!zv::libc_allocator())
		GTEST_SKIP() << "malloc is not the C library's here";
	fixtures::TempDir dir;
	const size_t size = 4 * MiB;
	std::string path = sparse_file(dir, size);
	int r = fixtures::in_child([&] {
		if (!maps_alone(size))
			return 2;
		// One mapping more than are held now, for the load's malloc.
		mallopt(M_MMAP_MAX, static_cast<int>(mallinfo2().hblks) + 1);
		void *buf;
		size_t got;
		if (zv_undumpdata(path.c_str(), &buf, &got) != 0 || got != size)
			return 3;
		bool kept_mapped = mapped(buf);
		free(buf);
		return kept_mapped ? 0 : 1;
	});
	if (r == 2)
		GTEST_SKIP() << "a block of " << size << " bytes is not a mapping of its own here";
	EXPECT_EQ(r, 0) << (r == 3 ? "the load failed" : "the load kept a heap block");
}

// A stream load leaves glibc's mmap threshold alone as a file's does: its
// outgrown blocks, up to 16 MiB, are not freed whole. With the block of a
// 20 MiB pipe kept, a later block of 8 MiB is still a mapping of its own.
TEST(LargeLoads, StreamLoadLeavesLaterBlocksMapped)
{
	if (!zv::libc_allocator())
		GTEST_SKIP() << "malloc is not the C library's here";
	const size_t size = 20 * MiB;
	int r = fixtures::in_child([&] {
		if (!maps_alone(8 * MiB))
			return 2;
		int p[2];
		if (pipe(p) != 0)
			return 3;
		pid_t writer = fork();
		if (writer == 0) {
			static char chunk[64 << 10];
			close(p[0]);
			for (size_t at = 0; at < size; at += sizeof chunk)
				if (write(p[1], chunk, sizeof chunk) != sizeof chunk)
					fixtures::child_exit(1);
			fixtures::child_exit(0);
		}
		close(p[1]);
		void *kept = nullptr;
		size_t got = 0;
		int err = zv_undumpfd(p[0], &kept, &got, SIZE_MAX);
		close(p[0]);
		int status = 0;
		fixtures::wait_pid(writer, &status);
		if (err || got != size)
			return 3;
		void *later = malloc(8 * MiB);
		bool still = mapped(later);
		free(later);
		free(kept);
		return still ? 0 : 1;
	});
	if (r == 2)
		GTEST_SKIP() << "a block of 8 MiB is not a mapping of its own here";
	EXPECT_EQ(r, 0) << (r == 3 ? "the stream load failed"
	                           : "after a stream load, a block of 8 MiB came from the heap");
}
#endif

// 300 loads from 64 KiB to 40 MiB, each size some 15 times, with glibc's
// allocator as it comes, and set up the ways that put large blocks in the
// heap: a raised mmap threshold, and no mappings at all (what
// GLIBC_TUNABLES=glibc.malloc.mmap_max=0 sets). A block left mapped, or a
// heap that grows with each round, shows within a few rounds.
TEST(LargeLoads, ManyLoadsLeaveMappingsAndPeakBounded)
{
	if (status_kib("VmRSS") == 0)
		GTEST_SKIP() << no_status;
	fixtures::TempDir dir;
	ZV_SKIP_UNLESS_ROOM(dir.path(), MiB, 256 * MiB);
	std::vector<std::string> files;
	size_t largest = 40 * MiB;
	for (size_t size = 64 << 10; size < largest; size = size * 3 / 2 + 4099)
		files.push_back(sparse_file(dir, size));
	files.push_back(sparse_file(dir, largest));
	std::vector<std::string> paths;
	for (size_t i = 0; i < 300; i++)
		paths.push_back(files[(i * 7) % files.size()]);

	struct {
		const char *allocator;
		void (*setup)();
		long split; // mappings a held block may add
	} cases[] = {
	    {"the allocator's defaults", [] {}, 3},
#ifdef __GLIBC__
	    {"mmap threshold 32 MiB", [] { mallopt(M_MMAP_THRESHOLD, 32 << 20); }, 3},
	    {"mmap_max 0", [] { mallopt(M_MMAP_MAX, 0); }, 0},
#endif
	};
	for (auto &c : cases) {
		Usage u = loads_in_child(paths, c.setup);
		ASSERT_EQ(u.failed_loads, 0) << c.allocator;
		EXPECT_LE(u.maps_most, u.maps_before + c.split) << c.allocator;
		EXPECT_EQ(u.maps_after, u.maps_before) << c.allocator;
		EXPECT_LE(u.peak - u.rss_before, largest + largest / 50 + heap_kept + rss_slack())
		    << c.allocator << ": peak " << u.peak << ", before " << u.rss_before;
		EXPECT_LE(u.rss_after, u.rss_before + heap_kept + rss_slack()) << c.allocator;
	}
}

} // namespace
