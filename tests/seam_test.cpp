// SPDX-License-Identifier: MIT
// Faults no real fixture can produce on demand. This executable is linked
// with --wrap for fstat, fstat64 (its name under large-file support on 32-bit
// systems), read, write, poll, free, posix_memalign and sysconf, so the
// library's calls land in the __wrap_ functions below. Each passes through
// unless a test has armed it. It is built twice: once as it stands, where the block
// rule sees glibc's own malloc, and once with ZV_WRAP_MALLOC and malloc and
// realloc wrapped too, for the descriptor load's allocation faults; a malloc
// of the test's own is not glibc's, so the rule's tests cannot run there.
#include "fixtures.h"
#include "load/block.h"
#include "net.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using fixtures::pattern;

namespace {

// One scripted call: move up to n bytes (at most what was asked; `asked`
// for all of it), or fail with err when err is set. n == 0 is end of file.
struct Step {
	size_t n;
	int err;
};
// Not every build of this file scripts a whole request.
[[maybe_unused]] constexpr size_t asked = SIZE_MAX;
constexpr Step fail(int err)
{
	return {0, err};
}

// Calls on fd are answered from steps in turn: a read copies from source
// at the running offset, a write appends to sink. With touch false the bytes
// are counted but not copied, so a buffer may be reserved address space. A
// poll on fd fails with the next of poll_errs, or once they run out answers
// revents; polled holds the count of calls made before each poll.
struct Script {
	int fd = -1;
	std::vector<Step> steps;
	std::vector<int> poll_errs;
	short revents = POLLOUT;
	std::vector<size_t> polled;
	std::string source;
	std::string sink;
	bool touch = true;
	size_t offset = 0;
	std::vector<size_t> requests;

	bool owns(int f) const
	{
		return f == fd;
	}
	// What the next call returns, given a request of count bytes.
	ssize_t next(size_t count, const char *in, char *out)
	{
		requests.push_back(count);
		if (requests.size() > steps.size()) {
			errno = ENOSYS;
			return -1;
		}
		Step s = steps[requests.size() - 1];
		if (s.err) {
			errno = s.err;
			return -1;
		}
		size_t n = std::min(s.n, count);
		if (touch && out) {
			n = std::min(n, source.size() - offset);
			memcpy(out, source.data() + offset, n);
		}
		if (touch && in)
			sink.append(in, n);
		offset += n;
		return static_cast<ssize_t>(n);
	}
	int poll(pollfd *p)
	{
		polled.push_back(requests.size());
		if (polled.size() <= poll_errs.size() && poll_errs[polled.size() - 1]) {
			errno = poll_errs[polled.size() - 1];
			return -1;
		}
		p->revents = revents;
		return 1;
	}
};

Script *script;
int fstat_err;
std::function<void(int)> after_fstat;
// Runs before each read.
std::function<void(int fd)> before_read;
// The allocations made while counting, and whether they fail.
bool counting;
int allocations;
bool allocations_fail;
// The buffer of the last read on watched_fd, and whether it was then freed.
int watched_fd = -1;
void *watched_buf;
bool watched_freed;
// Every block freed, when set.
std::vector<void *> *freed;
// posix_memalign's result while set, and the calls made to it.
int memalign_err;
int memalign_calls;
// sysconf(_SC_PAGESIZE) while set.
long page_size_shown;

// The real fstat, unless a failure is armed; the armed hook runs after it.
template <typename Stat, typename Real>
int faulty_fstat(int fd, Stat *sb, Real real)
{
	if (fstat_err) {
		errno = fstat_err;
		return -1;
	}
	int r = real(fd, sb);
	if (r == 0 && after_fstat)
		after_fstat(fd);
	return r;
}

} // namespace

extern "C" {
int __real_fstat(int, struct stat *);
#ifdef __GLIBC__
int __real_fstat64(int, struct stat64 *);
#endif
ssize_t __real_read(int, void *, size_t);
ssize_t __real_write(int, const void *, size_t);
int __real_poll(pollfd *, nfds_t, int);
void __real_free(void *);
#ifdef ZV_WRAP_MALLOC
void *__real_malloc(size_t);
void *__real_realloc(void *, size_t);
#endif
int __real_posix_memalign(void **, size_t, size_t);
long __real_sysconf(int);

int __wrap_fstat(int fd, struct stat *sb)
{
	return faulty_fstat(fd, sb, __real_fstat);
}

#ifdef __GLIBC__
int __wrap_fstat64(int fd, struct stat64 *sb)
{
	return faulty_fstat(fd, sb, __real_fstat64);
}
#endif

ssize_t __wrap_read(int fd, void *buf, size_t count)
{
	if (fd == watched_fd)
		watched_buf = buf;
	if (before_read)
		before_read(fd);
	if (script && script->owns(fd))
		return script->next(count, nullptr, static_cast<char *>(buf));
	return __real_read(fd, buf, count);
}

ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
	if (script && script->owns(fd))
		return script->next(count, static_cast<const char *>(buf), nullptr);
	return __real_write(fd, buf, count);
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout)
{
	if (script && n == 1 && script->owns(fds->fd))
		return script->poll(fds);
	return __real_poll(fds, n, timeout);
}

#ifdef ZV_WRAP_MALLOC
void *__wrap_malloc(size_t n)
{
	allocations += counting;
	return allocations_fail ? nullptr : __real_malloc(n);
}

void *__wrap_realloc(void *p, size_t n)
{
	allocations += counting;
	return allocations_fail ? nullptr : __real_realloc(p, n);
}
#endif

void __wrap_free(void *p)
{
	if (p && p == watched_buf)
		watched_freed = true;
	if (p && freed)
		freed->push_back(p);
	__real_free(p);
}

int __wrap_posix_memalign(void **p, size_t align, size_t size)
{
	allocations += counting;
	memalign_calls++;
	if (allocations_fail)
		return ENOMEM;
	return memalign_err ? memalign_err : __real_posix_memalign(p, align, size);
}

long __wrap_sysconf(int name)
{
	return name == _SC_PAGESIZE && page_size_shown ? page_size_shown : __real_sysconf(name);
}
}

namespace {

// Arms a fault for one scope.
struct Armed {
	explicit Armed(Script &s)
	{
		script = &s;
	}
	explicit Armed(int err)
	{
		fstat_err = err;
	}
	explicit Armed(std::function<void(int)> fn)
	{
		after_fstat = std::move(fn);
	}
	~Armed()
	{
		script = nullptr;
		fstat_err = 0;
		after_fstat = nullptr;
	}
	Armed(const Armed &) = delete;
	Armed &operator=(const Armed &) = delete;
};

#ifndef ZV_WRAP_MALLOC
// A descriptor number no test opens; a call that escaped the seam fails
// with EBADF and the test notices.
constexpr int scripted_fd = 1000;
constexpr size_t GiB = size_t{1} << 30;

struct Transfer {
	const char *name;
	size_t count;
	std::vector<Step> steps;
	ssize_t result;
	int err; // errno when result is -1
	std::vector<int> poll_errs = {};
};

// The scripts both directions share. A read also meets end of file.
const std::vector<Transfer> both_ways = {
    {"nothing to move", 0, {}, 0, 0},
    {"whole count at once", 10, {{asked, 0}}, 10, 0},
    {"one byte per call", 5, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, 5, 0},
    {"mixed partial counts", 100, {{7, 0}, {1, 0}, {50, 0}, {asked, 0}}, 100, 0},
    {"EINTR before any byte", 10, {fail(EINTR), fail(EINTR), {asked, 0}}, 10, 0},
    {"EINTR after some", 10, {{3, 0}, fail(EINTR), {4, 0}, fail(EINTR), {asked, 0}}, 10, 0},
    {"error after partial transfer", 10, {{4, 0}, fail(EIO)}, -1, EIO},
    {"error at once", 10, {fail(ENOSPC)}, -1, ENOSPC},
};
// A write that moves nothing is asked again: the next one tells why (9p
// holds back a full disk so); two in a row are EIO. One that would block
// waits in poll for room, and goes on.
const std::vector<Transfer> writes_only = {
    {"no progress twice", 10, {{3, 0}, {0, 0}, {0, 0}}, -1, EIO},
    {"no progress, then no space", 10, {{0, 0}, fail(ENOSPC)}, -1, ENOSPC},
    {"no progress, then the rest", 10, {{0, 0}, {asked, 0}}, 10, 0},
    {"no progress now and then", 10, {{3, 0}, {0, 0}, {4, 0}, {0, 0}, {asked, 0}}, 10, 0},
    {"no progress around EINTR", 10, {{0, 0}, fail(EINTR), {0, 0}}, -1, EIO},
    {"would block, then the rest", 10, {fail(EAGAIN), {asked, 0}}, 10, 0},
    {"would block after some", 10, {{6, 0}, fail(EAGAIN), {2, 0}, fail(EAGAIN), {asked, 0}}, 10, 0},
    {"would block, poll interrupted", 10, {fail(EAGAIN), {asked, 0}}, 10, 0, {EINTR, EINTR}},
    {"would block, poll out of memory", 10, {{4, 0}, fail(EAGAIN)}, -1, ENOMEM, {ENOMEM}},
    {"would block, then no space", 10, {{4, 0}, fail(EAGAIN), fail(ENOSPC)}, -1, ENOSPC},
    {"would block around no progress", 10, {{0, 0}, fail(EAGAIN), {0, 0}}, -1, EIO},
};
const std::vector<Transfer> reads_only = {
    {"would block", 10, {fail(EAGAIN)}, -1, EAGAIN},
    {"would block after some", 10, {{6, 0}, fail(EAGAIN)}, -1, EAGAIN},
    {"end of file mid-way", 10, {{4, 0}, {0, 0}}, 4, 0},
    {"end of file at once", 10, {{0, 0}}, 0, 0},
    {"end of file after EINTR", 10, {{2, 0}, fail(EINTR), {0, 0}}, 2, 0},
};

struct Calls {
	std::vector<size_t> requests;
	std::vector<size_t> polled; // the count of requests before each poll
};

// The calls a correct transfer makes for t: the rest of the count each
// time, never more than 1 GiB, and no call once the count is in. A read
// stops at the first call that moves nothing, a write at the second in a
// row. A write that would block polls until a poll finds room (retrying
// EINTR), then writes again.
Calls calls_for(const Transfer &t, bool reading)
{
	Calls want;
	size_t done = 0, polls = 0;
	int idle = 0;
	for (const Step &s : t.steps) {
		want.requests.push_back(std::min(t.count - done, GiB));
		if (s.err == EINTR)
			continue;
		if (s.err == EAGAIN && !reading) {
			int err;
			do {
				want.polled.push_back(want.requests.size());
				err = polls < t.poll_errs.size() ? t.poll_errs[polls++] : 0;
			} while (err == EINTR);
			if (err)
				break;
			continue;
		}
		if (s.err || (s.n == 0 && ++idle == (reading ? 1 : 2)))
			break;
		if (s.n == 0)
			continue;
		idle = 0;
		done += std::min(s.n, want.requests.back());
		if (done == t.count)
			break;
	}
	return want;
}

// Runs t through net_read or net_write and checks the result, errno, the
// bytes moved and the calls made.
void run(const Transfer &t, bool reading)
{
	Script s;
	s.fd = scripted_fd;
	s.steps = t.steps;
	s.poll_errs = t.poll_errs;
	s.source = pattern(t.count);
	std::string buf = reading ? std::string(t.count, '\0') : s.source;
	errno = 0;
	ssize_t r;
	{
		Armed a(s);
		r = reading ? zv::net_read(scripted_fd, buf.data(), buf.size())
		            : zv::net_write(scripted_fd, buf.data(), buf.size());
	}
	EXPECT_EQ(r, t.result);
	if (r < 0) {
		EXPECT_EQ(errno, t.err);
	}
	std::string moved = reading ? buf.substr(0, s.offset) : s.sink;
	EXPECT_EQ(moved, s.source.substr(0, s.offset));
	Calls want = calls_for(t, reading);
	EXPECT_EQ(s.requests, want.requests);
	EXPECT_EQ(s.polled, want.polled);
}

TEST(ScriptedTransfer, Read)
{
	for (const auto *table : {&both_ways, &reads_only})
		for (const Transfer &t : *table) {
			SCOPED_TRACE(t.name);
			run(t, true);
		}
}

TEST(ScriptedTransfer, Write)
{
	for (const auto *table : {&both_ways, &writes_only})
		for (const Transfer &t : *table) {
			SCOPED_TRACE(t.name);
			run(t, false);
		}
}

// A count over 1 GiB is asked for in pieces of at most 1 GiB. The buffer is
// address space only: the seam counts the bytes without copying them.
TEST(ScriptedTransfer, LongCountIsSplit)
{
	const size_t count = GiB + GiB / 2;
	void *space =
	    mmap(nullptr, count, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (space == MAP_FAILED)
		GTEST_SKIP() << "no room for 1.5 GiB of address space";
	for (bool reading : {true, false}) {
		Script s;
		s.fd = scripted_fd;
		s.steps = {{asked, 0}, {asked, 0}};
		s.touch = false;
		Armed a(s);
		ssize_t r = reading ? zv::net_read(scripted_fd, space, count)
		                    : zv::net_write(scripted_fd, space, count);
		EXPECT_EQ(r, static_cast<ssize_t>(count)) << reading;
		EXPECT_EQ(s.requests, (std::vector<size_t>{GiB, GiB / 2})) << reading;
	}
	munmap(space, count);
}

// A count past SSIZE_MAX, which only a 32-bit process can hold: a full write
// returns SSIZE_MAX, never a negative count, and a read is refused, as the
// count placed could not be returned.
TEST(ScriptedTransfer, CountPastSsizeMax)
{
	const size_t past = static_cast<size_t>(SSIZE_MAX) + 1;
	Script s;
	s.fd = scripted_fd;
	s.touch = false;
	char byte = 0;
	{
		Armed a(s);
		errno = 0;
		EXPECT_EQ(zv::net_read(scripted_fd, &byte, past), -1);
		EXPECT_EQ(errno, EOVERFLOW);
	}
	EXPECT_TRUE(s.requests.empty());

	if (sizeof(ssize_t) > 4)
		GTEST_SKIP() << "ssize_t is 64 bits wide: no buffer reaches SSIZE_MAX";
	const size_t count = past + (size_t{1} << 20);
	void *space =
	    mmap(nullptr, count, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (space == MAP_FAILED)
		GTEST_SKIP() << "no room for 2 GiB + 1 MiB of address space";
	s.steps = {{asked, 0}, {asked, 0}, {asked, 0}};
	{
		Armed a(s);
		EXPECT_EQ(zv::net_write(scripted_fd, space, count), SSIZE_MAX);
	}
	EXPECT_EQ(s.requests, (std::vector<size_t>{GiB, GiB, size_t{1} << 20}));
	munmap(space, count);
}

// A poll that finds the descriptor broken, no room in sight, is followed by
// a write, which tells why.
TEST(ScriptedTransfer, PollFindsTheDescriptorBroken)
{
	for (int revents : {POLLERR, POLLHUP, POLLNVAL}) {
		SCOPED_TRACE(revents);
		Script s;
		s.fd = scripted_fd;
		s.steps = {{4, 0}, fail(EAGAIN), fail(EPIPE)};
		s.revents = static_cast<short>(revents);
		std::string buf = pattern(10);
		errno = 0;
		{
			Armed a(s);
			EXPECT_EQ(zv::net_write(scripted_fd, buf.data(), buf.size()), -1);
		}
		EXPECT_EQ(errno, EPIPE);
		EXPECT_EQ(s.requests, (std::vector<size_t>{10, 6, 6}));
		EXPECT_EQ(s.polled, (std::vector<size_t>{2}));
	}
}

// zv_dumpfd over the same scripts: a write that moves nothing and then
// fails gives that failure, one that would block waits in poll (whose
// failure it gives), and an empty buffer makes its one write of no bytes,
// answered as it stands, and no other.
TEST(ScriptedTransfer, DumpFd)
{
	const struct {
		const char *name;
		size_t count;
		std::vector<Step> steps;
		int result;
		std::vector<size_t> requests;
		std::vector<size_t> polled = {};
		std::vector<int> poll_errs = {};
	} cases[] = {
	    {"no progress, then no space", 10, {{0, 0}, fail(ENOSPC)}, ENOSPC, {10, 10}},
	    {"no progress twice", 10, {{0, 0}, {0, 0}}, EIO, {10, 10}},
	    {"no progress, then all", 10, {{0, 0}, {asked, 0}}, 0, {10, 10}},
	    {"nothing, not writable", 0, {fail(EBADF)}, EBADF, {0}},
	    {"nothing, no byte moved", 0, {{0, 0}}, 0, {0}},
	    {"would block, then all", 10, {{4, 0}, fail(EAGAIN), {asked, 0}}, 0, {10, 6, 6}, {2}},
	    {"would block, poll out of memory", 10, {fail(EAGAIN)}, ENOMEM, {10}, {1}, {ENOMEM}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Script s;
		s.fd = scripted_fd;
		s.steps = c.steps;
		s.poll_errs = c.poll_errs;
		std::string buf = pattern(c.count);
		int err;
		{
			Armed a(s);
			err = zv_dumpfd(scripted_fd, buf.data(), buf.size());
		}
		EXPECT_EQ(err, c.result) << strerror(err);
		EXPECT_EQ(s.requests, c.requests);
		EXPECT_EQ(s.polled, c.polled);
		EXPECT_EQ(s.sink, c.result ? "" : buf);
	}
}

#endif

class LoadFaults : public fixtures::DescriptorsChecked<> {
      protected:
	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
	std::string bytes_ = pattern(10000);
};

#ifndef ZV_WRAP_MALLOC
// Each row changes what the load meets between its fstat and its read.
struct LoadFault {
	const char *name;
	int err;         // the load's result
	bool size_known; // *size holds the file's size on failure
	std::function<void(const std::string &path, int fd, Script &s)> fault;
};

TEST_F(LoadFaults, Table)
{
	const LoadFault rows[] = {
	    {"fstat fails", EIO, false, nullptr},
	    {"file shrinks", EINVAL, true,
	     [](const std::string &path, int, Script &) {
		     ASSERT_EQ(truncate(path.c_str(), 4000), 0);
	     }},
	    {"file shrinks by one byte", EINVAL, true,
	     [](const std::string &path, int, Script &) {
		     ASSERT_EQ(truncate(path.c_str(), 9999), 0);
	     }},
	    {"file shrinks to nothing", EINVAL, true,
	     [](const std::string &path, int, Script &) {
		     ASSERT_EQ(truncate(path.c_str(), 0), 0);
	     }},
	    {"read fails part-way", EIO, true,
	     [](const std::string &, int fd, Script &s) {
		     s.fd = fd;
		     s.steps = {{3000, 0}, fail(EIO)};
	     }},
	    {"read interrupted, then end of file", EINVAL, true,
	     [](const std::string &, int fd, Script &s) {
		     s.fd = fd;
		     s.steps = {{3000, 0}, fail(EINTR), {0, 0}};
	     }},
	};
	for (const LoadFault &row : rows) {
		SCOPED_TRACE(row.name);
		fixtures::write_file(path_, bytes_);
		Script s;
		s.source = bytes_;
		int stale = 0;
		void *buf = &stale;
		size_t size = 12345;
		int err;
		if (row.fault) {
			Armed a([&](int fd) { row.fault(path_, fd, s); });
			Armed b(s);
			err = zv_undumpdata(path_.c_str(), &buf, &size);
		} else {
			Armed a(row.err);
			err = zv_undumpdata(path_.c_str(), &buf, &size);
		}
		int after = errno;
		EXPECT_EQ(err, row.err) << strerror(err);
		EXPECT_EQ(after, err) << "errno " << strerror(after);
		EXPECT_EQ(buf, nullptr);
		EXPECT_EQ(size, row.size_known ? bytes_.size() : 12345u);
	}
}

#ifdef __GLIBC__
// A large load that fails frees its block shrunk, as any block the caller
// never saw: freed whole, a mapping of its own would lift glibc's mmap
// threshold for the process, and later large blocks would come unaligned
// from the heap.
TEST_F(LoadFaults, FailedLargeLoadLeavesLaterBlocksMapped)
{
	if (!zv::libc_allocator())
		GTEST_SKIP() << "malloc is not the C library's here";
	auto mapped = [](void *p) {
		return (reinterpret_cast<uintptr_t>(p) + malloc_usable_size(p)) % zv::page_size() ==
		       0;
	};
	int r = fixtures::in_child([&] {
		void *probe = malloc(size_t{8} << 20);
		bool alone = probe && mapped(probe);
		void *small = realloc(probe, 1);
		free(small ? small : probe);
		if (!alone)
			return 2;
		if (!fixtures::sparse_file(path_, off_t{20} << 20))
			return 3;
		void *buf = nullptr;
		size_t size = 0;
		int err;
		{
			Armed a([&](int) { (void)truncate(path_.c_str(), 4096); });
			err = zv_undumpdata(path_.c_str(), &buf, &size);
		}
		if (err != EINVAL || buf)
			return 3;
		void *later = malloc(size_t{8} << 20);
		bool still = mapped(later);
		free(later);
		return still ? 0 : 1;
	});
	if (r == 2)
		GTEST_SKIP() << "a block of 8 MiB is not a mapping of its own here";
	EXPECT_EQ(r, 0) << (r == 3
	                        ? "the load did not fail as the shrunk file should make it"
	                        : "after a failed large load, a block of 8 MiB came from the heap");
}
#endif

// A cancel made pending after the fstat is acted on in the read; the
// cancelled load still frees its block and closes its descriptor.
TEST_F(LoadFaults, CancelledInRead)
{
	fixtures::write_file(path_, bytes_);
	watched_buf = nullptr;
	watched_freed = false;
	void *buf = nullptr;
	size_t size = 0;
	{
		Armed a([](int fd) {
			watched_fd = fd;
			pthread_cancel(pthread_self());
		});
		EXPECT_TRUE(fixtures::ends_cancelled(
		    [&] { zv_undumpdata(path_.c_str(), &buf, &size); }, [](pthread_t) {}));
	}
	watched_fd = -1;
	ASSERT_NE(watched_buf, nullptr) << "the load never reached its read";
	EXPECT_TRUE(watched_freed) << "the cancelled load left its block allocated";
	EXPECT_EQ(buf, nullptr);
}

// Bytes appended after the fstat are not read: the load takes the size it
// was told, and the read stops there.
TEST_F(LoadFaults, FileGrowsAfterFstat)
{
	fixtures::write_file(path_, bytes_);
	std::string more = pattern(5000, 7);
	void *buf = nullptr;
	size_t size = 0;
	int err;
	{
		Armed a(
		    [&](int) { std::ofstream(path_, std::ios::binary | std::ios::app) << more; });
		err = zv_undumpdata(path_.c_str(), &buf, &size);
	}
	ASSERT_EQ(err, 0) << strerror(err);
	EXPECT_EQ(size, bytes_.size());
	EXPECT_EQ(std::string(static_cast<char *>(buf), size), bytes_);
	free(buf);
}

#endif

#ifdef ZV_WRAP_MALLOC
// zv_undumpfd meeting what no real descriptor does on demand.
class FdLoadFaults : public LoadFaults {
      protected:
	void TearDown() override
	{
		before_read = nullptr;
		counting = false;
		allocations_fail = false;
		LoadFaults::TearDown();
	}

	struct Result {
		int err;
		std::string bytes;
	};
	Result load(int fd, size_t limit)
	{
		void *buf = nullptr;
		size_t size = 0;
		int err = zv_undumpfd(fd, &buf, &size, limit);
		Result r{err, err ? "" : std::string(static_cast<char *>(buf), size)};
		if (err) {
			EXPECT_EQ(buf, nullptr);
		}
		free(buf);
		return r;
	}
};

// A file that grows once its expected end is read: the read that confirms
// the end finds more, which is read to the new end, within the limit.
TEST_F(FdLoadFaults, FileGrowsDuringLoad)
{
	const struct {
		const char *name;
		size_t more;
		size_t limit;
		int err;
	} rows[] = {
	    {"a few bytes", 10, SIZE_MAX, 0},
	    {"a probe's worth", 4096, SIZE_MAX, 0},
	    {"more than the block held", 300000, SIZE_MAX, 0},
	    {"up to the limit", 300000, 10000 + 300000, 0},
	    {"past the limit", 300000, 10000 + 299999, EFBIG},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		fixtures::write_file(path_, bytes_);
		std::string more = pattern(row.more, 9);
		int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		bool grown = false;
		before_read = [&](int f) {
			if (f != fd || grown || lseek(fd, 0, SEEK_CUR) != 10000)
				return;
			grown = true;
			std::ofstream(path_, std::ios::binary | std::ios::app) << more;
		};
		Result r = load(fd, row.limit);
		before_read = nullptr;
		close(fd);
		EXPECT_TRUE(grown) << "no read at the file's first end";
		EXPECT_EQ(r.err, row.err) << strerror(r.err);
		if (!row.err) {
			EXPECT_TRUE(r.bytes == bytes_ + more) << r.bytes.size() << " bytes";
		}
	}
}

// A regular file past the limit is refused before any allocation or read.
TEST_F(FdLoadFaults, FileOverLimitRefusedBeforeAllocating)
{
	ASSERT_TRUE(fixtures::sparse_file(path_, off_t{1} << 30));
	int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	int reads = 0;
	before_read = [&](int f) { reads += f == fd; };
	allocations = 0;
	counting = true;
	Result r = load(fd, (size_t{1} << 30) - 1);
	counting = false;
	close(fd);
	EXPECT_EQ(r.err, EFBIG);
	EXPECT_EQ(allocations, 0);
	EXPECT_EQ(reads, 0);
}

// A stream's block grows by doubling: a load of some megabytes takes one
// block for each doubling from the first page, and one for its last bytes,
// not one for each page.
TEST_F(FdLoadFaults, StreamBlockGrowsByDoubling)
{
	const size_t size = (size_t{1} << 20) + 5, doublings = 8; // from 4 KiB to 1 MiB
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	Script s;
	s.fd = p[0];
	s.steps.assign(1000, {asked, 0});
	s.source = pattern(size);
	Result r;
	{
		Armed a(s);
		allocations = 0;
		counting = true;
		r = load(p[0], SIZE_MAX);
		counting = false;
	}
	close(p[0]);
	close(p[1]);
	EXPECT_EQ(r.err, 0) << strerror(r.err);
	EXPECT_TRUE(r.bytes == s.source) << r.bytes.size() << " bytes of " << size;
	EXPECT_LE(allocations, static_cast<int>(1 + doublings + 1));
}

// Failures part-way through a stream: a read's error or a block that cannot
// grow fails the load, the block released (the leak checkers of the
// sanitizer and valgrind runs tell).
TEST_F(FdLoadFaults, StreamFailsPartWay)
{
	const size_t first = 4096; // the first block
	const struct {
		const char *name;
		std::vector<Step> steps;
		bool no_memory; // once the first block is had
		int err;
	} rows[] = {
	    {"EIO in the first block", {{1000, 0}, fail(EINTR), {2000, 0}, fail(EIO)}, false, EIO},
	    {"EIO once the block is full", {{first, 0}, fail(EIO)}, false, EIO},
	    {"EIO after it grew", {{first, 0}, {4096, 0}, {5000, 0}, fail(EIO)}, false, EIO},
	    {"EAGAIN after some", {{first, 0}, {100, 0}, fail(EAGAIN)}, false, EAGAIN},
	    {"no memory to grow", {{first, 0}, {4096, 0}}, true, ENOMEM},
	    {"no memory for the last bytes", {{first, 0}, {10, 0}, {0, 0}}, true, ENOMEM},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		Script s;
		s.fd = p[0];
		s.steps = row.steps;
		s.source = pattern(1 << 20);
		Result r;
		{
			Armed a(s);
			before_read = [&](int) { allocations_fail = row.no_memory; };
			r = load(p[0], SIZE_MAX);
			before_read = nullptr;
			allocations_fail = false;
		}
		EXPECT_EQ(r.err, row.err) << strerror(r.err);
		close(p[0]);
		close(p[1]);
	}
}
#endif

#ifndef ZV_WRAP_MALLOC
// A block past glibc's largest mmap threshold is a mapping of its own; when
// its aligned copy cannot be had, the load keeps it, never freed.
TEST(BlockFaults, FailedAlignedAllocationKeepsMallocsBlock)
{
	size_t size = size_t{40} << 20;
#ifdef __GLIBC__
	void *probe = malloc(size);
	bool mapped =
	    (reinterpret_cast<uintptr_t>(probe) + malloc_usable_size(probe)) % zv::page_size() == 0;
	free(probe);
#else
	bool mapped = false;
#endif
	if (!zv::libc_allocator() || !mapped)
		GTEST_SKIP() << "malloc here is not glibc's, mapping large blocks on their own";
	fixtures::TempDir dir;
	std::string path = dir / "large";
	ASSERT_TRUE(fixtures::sparse_file(path, static_cast<off_t>(size)));
	std::vector<void *> seen;
	void *buf = nullptr;
	size_t got = 0;
	memalign_calls = 0;
	memalign_err = ENOMEM;
	freed = &seen;
	int err = zv_undumpdata(path.c_str(), &buf, &got);
	freed = nullptr;
	memalign_err = 0;
	EXPECT_EQ(err, 0) << strerror(err);
	EXPECT_EQ(got, size);
	EXPECT_EQ(memalign_calls, 1) << "the load did not ask for an aligned block";
	EXPECT_EQ(std::count(seen.begin(), seen.end(), buf), 0)
	    << "the load handed back a freed block";
	free(buf);
}

// The page size is the system's, and the huge page size the kernel's when it
// fits that page size: a power of two past it.
TEST(BlockFaults, SizesAreTheSystems)
{
	fixtures::TempDir dir;
	std::string path = dir / "hpage_pmd_size";
	struct {
		long page;
		const char *text; // null: no file
		size_t huge;
	} cases[] = {
	    {4096, "2097152\n", size_t{2} << 20},
	    {16384, "33554432\n", size_t{32} << 20},
	    {65536, "536870912\n", size_t{512} << 20},
	    {65536, "65536\n", 0},
	    {4096, "3000000\n", 0},
	    {4096, "", 0},
	    {4096, "99999999999999999999999\n", 0},
	    {4096, nullptr, 0},
	};
	for (auto &c : cases) {
		unlink(path.c_str());
		if (c.text)
			fixtures::write_file(path, c.text);
		page_size_shown = c.page;
		size_t page = zv::page_size(), huge = zv::read_huge_page_size(path.c_str());
		page_size_shown = 0;
		EXPECT_EQ(page, static_cast<size_t>(c.page));
		EXPECT_EQ(huge, c.huge)
		    << (c.text ? c.text : "no file") << " with pages of " << c.page;
	}
}
#endif

} // namespace
