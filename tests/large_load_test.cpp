// SPDX-License-Identifier: MIT
// Large loads, whose blocks get the huge-page hint when they sit in a mapping
// of their own, leave no mappings behind, split no heap mapping, and raise the
// peak resident size by no more than the file's own size.

#include "fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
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
// resident size of the moment, after setting the child's allocator up.
Usage loads_in_child(
    const std::vector<std::string> &paths, void (*setup)() = [] {})
{
	Usage u{};
	int fd[2];
	if (pipe(fd) != 0)
		return u;
	pid_t pid = fork();
	if (pid == 0) {
		close(fd[0]);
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
		_exit(write(fd[1], &u, sizeof u) == sizeof u ? 0 : 1);
	}
	close(fd[1]);
	if (pid < 0 || read(fd[0], &u, sizeof u) != sizeof u)
		u.failed_loads = -1;
	close(fd[0]);
	int status;
	if (pid > 0)
		waitpid(pid, &status, 0);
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

// 2,000 loads from 64 KiB to 40 MiB, with glibc's allocator as it comes, and
// set up the ways that put large blocks in the heap: a raised mmap threshold,
// and no mappings at all (what GLIBC_TUNABLES=glibc.malloc.mmap_max=0 sets).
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
	for (size_t i = 0; i < 2000; i++)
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
