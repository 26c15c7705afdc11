// SPDX-License-Identifier: MIT
// zv_undumpfd on real descriptors: pipes, FIFOs, sockets, /proc and sysfs
// files, and regular files at any position.
#include "fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#ifdef __linux__
#include <malloc.h>
#endif
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fixtures::pattern;
using fixtures::read_file;
using fixtures::write_file;

namespace {

constexpr size_t KiB = 1024;
constexpr size_t none = SIZE_MAX;

struct Loaded {
	int err;
	std::string bytes;
	size_t spare; // usable bytes of the block past its length
};

// What a load that returned err handed over in buf and size; the block freed.
Loaded taken(int err, void *buf, size_t size)
{
	Loaded l{err, {}, 0};
	if (err || !buf)
		return l;
	l.bytes.assign(static_cast<char *>(buf), size);
#ifdef __linux__
	l.spare = malloc_usable_size(buf) - size;
#endif
	free(buf);
	return l;
}

// zv_undumpfd(fd), checking the contract of *buf and *size on failure.
Loaded load(int fd, size_t limit = none)
{
	void *buf = &buf;
	size_t size = 12345;
	int err = zv_undumpfd(fd, &buf, &size, limit);
	if (err) {
		EXPECT_EQ(buf, nullptr);
		EXPECT_EQ(size, 12345u) << "*size changed on failure";
	} else {
		EXPECT_NE(buf, nullptr);
	}
	return taken(err, buf, size);
}

// The bytes a block of n may waste once shrunk: the allocator's rounding,
// to a page for a block in a mapping of its own.
size_t rounding(size_t n)
{
	return n >= 128 * KiB ? static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 32;
}

// A pipe whose write end a child process feeds bytes into, a chunk at a time
// with a pause after each, then closes; before the last chunk it waits for a
// byte on the socket pair gate. Returns the read end.
int fed_by_child(const std::string &bytes, size_t chunk, useconds_t pause, const int gate[2],
                 pid_t *child)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return -1;
	*child = fork();
	if (*child == 0) {
		close(p[0]);
		close(gate[1]);
		char go;
		for (size_t at = 0; at < bytes.size(); at += chunk) {
			size_t n = std::min(chunk, bytes.size() - at);
			if ((at + n == bytes.size() && read(gate[0], &go, 1) != 1) ||
			    write(p[1], bytes.data() + at, n) != static_cast<ssize_t>(n))
				fixtures::child_exit(1);
			usleep(pause);
		}
		// Closed by hand: valgrind (3.24 on) fails a child that ends with
		// a descriptor of its own open.
		close(p[1]);
		close(gate[0]);
		fixtures::child_exit(0);
	}
	close(p[1]);
	close(gate[0]);
	return p[0];
}

bool child_succeeded(pid_t child)
{
	int status = 0;
	return fixtures::wait_pid(child, &status) == child && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

// A slow child, and a timer signal without SA_RESTART interrupting the
// blocked reads: every byte arrives once, in order, and the block is shrunk.
TEST(UndumpFd, PipeFedSlowlyWhileSignalsInterruptReads)
{
	std::string bytes = pattern(300 * KiB + 7);
	pid_t child = -1;
	int gate[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate), 0);
	int fd = fed_by_child(bytes, 1000, 100, gate, &child);
	ASSERT_GE(fd, 0);
	int before = fixtures::interruptions;
	Loaded l;
	{
		fixtures::InterruptingTimer timer(300);
		// The last chunk waits for the timer's first signal: however fast
		// the machine, the load meets it.
		std::thread go = fixtures::peer([&] {
			fixtures::await_interruption(before);
			EXPECT_EQ(send(gate[1], "g", 1, MSG_NOSIGNAL), 1);
		});
		l = load(fd);
		go.join();
	}
	close(gate[1]);
	EXPECT_TRUE(child_succeeded(child));
	close(fd);
	ASSERT_EQ(l.err, 0) << strerror(l.err);
	EXPECT_TRUE(l.bytes == bytes) << l.bytes.size() << " bytes of " << bytes.size();
	EXPECT_LE(l.spare, rounding(bytes.size())) << "the block was not shrunk";
	// The gate makes one interruption certain; how many more the timer
	// brings depends on the machine's speed (valgrind's is a fraction of it).
	EXPECT_GT(fixtures::interruptions - before, 0) << "the timer did not interrupt the reads";
}

// Makes a connected pair of descriptors of one kind: {read end, write end}.
using Pair = bool (*)(const std::string &dir, int ends[2]);

bool pipe_pair(const std::string &, int ends[2])
{
	return pipe2(ends, O_CLOEXEC) == 0;
}

bool fifo_pair(const std::string &dir, int ends[2])
{
	std::string path = dir + "/fifo";
	unlink(path.c_str());
	if (mkfifo(path.c_str(), 0600) != 0)
		return false;
	ends[0] = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ends[1] = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	return ends[0] >= 0 && ends[1] >= 0 &&
	       fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) & ~O_NONBLOCK) == 0;
}

bool socket_pair(const std::string &, int ends[2])
{
	return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
}

// Streams of every kind at the sizes where the block's growth changes course:
// empty, within the first block, filling it exactly, one past it, ending in
// or right at the end of the read that finds the block full, and well past.
TEST(UndumpFd, StreamsLoadWholeAtEverySize)
{
	fixtures::TempDir dir;
	const struct {
		const char *kind;
		Pair make;
	} kinds[] = {{"pipe", pipe_pair}, {"FIFO", fifo_pair}, {"socket", socket_pair}};
	const size_t sizes[] = {0,           1,           4 * KiB - 1,  4 * KiB,
	                        4 * KiB + 1, 8 * KiB - 1, 8 * KiB,      8 * KiB + 1,
	                        12 * KiB,    64 * KiB,    64 * KiB + 1, 1024 * KiB + 3};
	for (auto &k : kinds) {
		for (size_t size : sizes) {
			std::string bytes = pattern(size, static_cast<unsigned>(size));
			int ends[2] = {-1, -1};
			ASSERT_TRUE(k.make(dir.path(), ends)) << k.kind << ": " << strerror(errno);
			std::thread writer = fixtures::peer([&] {
				EXPECT_EQ(write(ends[1], bytes.data(), size),
				          static_cast<ssize_t>(size));
				close(ends[1]);
			});
			Loaded l = load(ends[0]);
			writer.join();
			close(ends[0]);
			EXPECT_EQ(l.err, 0) << k.kind << " of " << size << ": " << strerror(l.err);
			EXPECT_EQ(l.bytes.size(), size) << k.kind;
			EXPECT_TRUE(l.bytes == bytes)
			    << k.kind << " of " << size << ": other bytes";
			EXPECT_LE(l.spare, rounding(size))
			    << k.kind << " of " << size << ": not shrunk";
		}
	}
}

int open_read(const char *path)
{
	return open(path, O_RDONLY | O_CLOEXEC);
}

// Pseudo-files report a size of 0 (/proc) or a page (sysfs) whatever they
// hold; each loads as a read by hand sees it. Only files whose contents hold
// still between two reads are compared whole; /proc/self/status line by line
// up to each value, which moves.
TEST(UndumpFd, PseudoFilesLoadAsReadByHand)
{
	const char *stable[] = {
	    "/proc/self/cmdline",   "/proc/self/limits",
	    "/proc/self/mountinfo", "/proc/filesystems",
	    "/proc/kallsyms",       "/sys/kernel/mm/transparent_hugepage/enabled"};
	int compared = 0;
	for (const char *path : stable) {
		std::string by_hand = read_file(path);
		int fd = open_read(path);
		if (fd < 0 || by_hand.empty()) {
			if (fd >= 0)
				close(fd);
			continue;
		}
		Loaded l = load(fd);
		close(fd);
		EXPECT_EQ(l.err, 0) << path << ": " << strerror(l.err);
		EXPECT_TRUE(l.bytes == by_hand)
		    << path << ": " << l.bytes.size() << " bytes, by hand " << by_hand.size();
		EXPECT_LE(l.spare, rounding(by_hand.size())) << path << ": not shrunk";
		compared++;
	}
	if (compared == 0)
		GTEST_SKIP() << "no /proc or sysfs here";

	int fd = open_read("/proc/self/status");
	if (fd < 0)
		GTEST_SKIP() << "no /proc here";
	Loaded l = load(fd);
	close(fd);
	ASSERT_EQ(l.err, 0) << strerror(l.err);
	EXPECT_EQ(fixtures::line_keys(l.bytes),
	          fixtures::line_keys(read_file("/proc/self/status")));
}

TEST(UndumpFd, SysfsAttributeShorterThanItsSize)
{
	const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
	struct stat sb = {};
	if (stat(path, &sb) != 0 || access(path, R_OK) != 0)
		GTEST_SKIP() << "no sysfs attribute to read (not Linux, or no sysfs mounted)";
	std::string by_hand = read_file(path);
	ASSERT_GT(sb.st_size, static_cast<off_t>(by_hand.size()));
	int fd = open_read(path);
	ASSERT_GE(fd, 0);
	Loaded l = load(fd);
	close(fd);
	EXPECT_EQ(l.err, 0) << strerror(l.err);
	EXPECT_EQ(l.bytes, by_hand);
	EXPECT_LE(l.spare, rounding(by_hand.size())) << "the page-sized block was not shrunk";
}

// What loading path by name gets wrong, if anything, against its load by
// descriptor and a read by hand; it must report more than it holds.
std::string by_name_misses(const char *path)
{
	std::string by_hand = read_file(path);
	struct stat sb = {};
	int fd = open_read(path);
	if (fd < 0 || stat(path, &sb) != 0 || sb.st_size <= static_cast<off_t>(by_hand.size())) {
		if (fd >= 0)
			close(fd);
		return std::string(path) + " cannot be read, or holds what it reports";
	}
	Loaded by_fd = load(fd);
	close(fd);
	void *buf = nullptr;
	size_t size = 0;
	int err = zv_undumpdata(path, &buf, &size);
	Loaded l = taken(err, buf, size);
	std::string m;
	if (l.err)
		m += std::string("failed with ") + strerror(l.err) + "; ";
	if (l.bytes != by_hand || l.bytes != by_fd.bytes)
		m += std::to_string(l.bytes.size()) + " bytes, by hand " +
		     std::to_string(by_hand.size()) + ", by descriptor " +
		     std::to_string(by_fd.bytes.size()) + "; ";
	if (l.spare > rounding(l.bytes.size()))
		m += "the block of " + std::to_string(sb.st_size) + " bytes was not shrunk; ";
	return m.empty() ? m : path + (": " + m);
}

// By name too, a pseudo-file that reports more than it holds loads whole, as
// by its descriptor, in a block of its bytes: a sysfs attribute (a page
// whatever it holds) and, read by an unprivileged user, the configuration space
// of a PCI device, whose first 64 bytes alone such a user may read, from
// sysfs and from /proc.
TEST(UndumpFd, PseudoFilesShorterThanTheirSizeLoadByName)
{
	const char *attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
	if (access(attribute, R_OK) != 0)
		GTEST_SKIP() << "no sysfs attribute to read (not Linux, or no sysfs mounted)";
	EXPECT_EQ(by_name_misses(attribute), "");
	for (const char *spaces : {"/sys/bus/pci/devices/*/config", "/proc/bus/pci/*/*"}) {
		glob_t g = {};
		if (glob(spaces, 0, nullptr, &g) != 0 || g.gl_pathc == 0) {
			std::printf("[  NOTE    ] not run: no %s\n", spaces);
			globfree(&g);
			continue;
		}
		std::string path = g.gl_pathv[0];
		globfree(&g);
		int r = fixtures::in_unprivileged_child([&] {
			std::string m = by_name_misses(path.c_str());
			std::fprintf(stderr, "%s", m.c_str());
			return m.empty() ? 0 : 1;
		});
		EXPECT_EQ(r, 0) << path << " by an unprivileged user (what it missed above)";
	}
}

// A regular file loads from where its descriptor stands to its end, which is
// where the descriptor stands afterwards; positioned at or past the end, it
// loads as empty. A limit of what is left past the position is enough. A
// small file and a large one, whose position is found in different ways.
TEST(UndumpFd, RegularFileFromItsPosition)
{
	fixtures::TempDir dir;
	for (size_t size : {size_t{1000}, 3 * 1024 * KiB + 5}) {
		std::string bytes = pattern(size);
		write_file(dir / "file", bytes);
		int fd = open_read((dir / "file").c_str());
		ASSERT_GE(fd, 0);
		const off_t end = static_cast<off_t>(size);
		for (off_t at : {off_t{0}, off_t{1}, off_t{123}, end - 1, end, end + 10}) {
			size_t left = size - std::min(static_cast<size_t>(at), size);
			for (size_t limit : {left, none}) {
				ASSERT_EQ(lseek(fd, at, SEEK_SET), at);
				Loaded l = load(fd, limit);
				EXPECT_EQ(l.err, 0)
				    << size << " from " << at << ": " << strerror(l.err);
				EXPECT_TRUE(l.bytes == bytes.substr(size - left))
				    << size << " from " << at << ": " << l.bytes.size() << " bytes";
				EXPECT_EQ(lseek(fd, 0, SEEK_CUR), std::max(at, end))
				    << size << " from " << at;
			}
		}
		EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the descriptor was closed";
		close(fd);
	}
}

// The limit at the input's size, one below and 0, for a regular file and a
// pipe. Over the limit, a regular file is refused unread; a pipe is read
// past the limit by at most 4 KiB (the probe), which is then consumed.
TEST(UndumpFd, LimitIsTheMostBytesAccepted)
{
	fixtures::TempDir dir;
	const size_t sizes[] = {0, 1, 4 * KiB, 4 * KiB + 100, 8 * KiB, 64 * KiB, 200 * KiB};
	for (size_t size : sizes) {
		std::string bytes = pattern(size, 7);
		write_file(dir / "file", bytes);
		struct Row {
			size_t limit;
			int err;
		};
		std::vector<Row> rows = {{size, 0}, {0, size ? EFBIG : 0}, {none, 0}};
		if (size > 0)
			rows.push_back({size - 1, EFBIG});
		for (const Row &r : rows) {
			int fd = open_read((dir / "file").c_str());
			ASSERT_GE(fd, 0);
			Loaded l = load(fd, r.limit);
			EXPECT_EQ(l.err, r.err) << "file of " << size << ", limit " << r.limit;
			EXPECT_EQ(lseek(fd, 0, SEEK_CUR), r.err ? 0 : static_cast<off_t>(size))
			    << "file of " << size << ", limit " << r.limit
			    << ": read before refusing";
			if (!r.err) {
				EXPECT_TRUE(l.bytes == bytes) << "file of " << size;
			}
			close(fd);

			int p[2];
			ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
			std::string rest;
			std::thread writer = fixtures::peer([&] {
				EXPECT_EQ(write(p[1], bytes.data(), size),
				          static_cast<ssize_t>(size));
				close(p[1]);
			});
			l = load(p[0], r.limit);
			if (l.err)
				rest = fixtures::drain_slowly(p[0]);
			writer.join();
			close(p[0]);
			EXPECT_EQ(l.err, r.err) << "pipe of " << size << ", limit " << r.limit;
			if (!r.err) {
				EXPECT_TRUE(l.bytes == bytes) << "pipe of " << size;
			} else {
				EXPECT_GE(rest.size() + r.limit + 4 * KiB, size)
				    << "pipe of " << size << ": read on past the limit";
			}
		}
	}
}

// Past size_t (a 32-bit build), a regular file is refused unread whatever
// the limit, as zv_undumpdata refuses it.
TEST(UndumpFd, FileBeyondSizeTIsRefused)
{
	if (sizeof(size_t) >= sizeof(off_t))
		GTEST_SKIP() << "size_t holds any file size here";
	fixtures::TempDir dir;
	ASSERT_TRUE(fixtures::sparse_file(dir / "sparse", (off_t{4} << 30) + 3));
	int fd = open_read((dir / "sparse").c_str());
	ASSERT_GE(fd, 0);
	for (size_t limit : {none, size_t{1} << 20}) {
		EXPECT_EQ(load(fd, limit).err, EOVERFLOW) << "limit " << limit;
		EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
	}
	close(fd);
}

// Non-blocking descriptors that run dry: with nothing yet, and after some
// bytes, which are then consumed.
TEST(UndumpFd, NonBlockingPipeRunningDryGivesEagain)
{
	for (size_t size : {size_t{0}, size_t{100}, 64 * KiB}) {
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
		std::string bytes = pattern(size);
		ASSERT_EQ(write(p[1], bytes.data(), size), static_cast<ssize_t>(size));
		Loaded l = load(p[0]);
		EXPECT_EQ(l.err, EAGAIN) << "after " << size << " bytes";
		char c;
		EXPECT_EQ(read(p[0], &c, 1), -1) << "the bytes before were left in the pipe";
		close(p[0]);
		close(p[1]);
	}
}

// Cancelled while blocked in a read, with the first block and with a grown
// one: the thread ends, its block is freed (the leak checkers of the
// sanitizer and valgrind runs tell), and the caller's descriptor stays open.
TEST(UndumpFd, CancelledInBlockedReadLeavesDescriptorOpen)
{
	for (size_t before : {size_t{0}, 100 * KiB}) {
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		std::string bytes = pattern(before);
		std::thread writer = fixtures::peer([&] {
			EXPECT_EQ(write(p[1], bytes.data(), before), static_cast<ssize_t>(before));
		});
		auto in_load = [&] {
			void *buf;
			size_t size;
			zv_undumpfd(p[0], &buf, &size, none);
		};
		EXPECT_TRUE(fixtures::ends_cancelled(
		    in_load,
		    [&](pthread_t t) {
			    writer.join();
			    // Every byte taken, however slow the reader: the block is
			    // the one meant, and the next read waits.
			    for (int queued = 1; ioctl(p[0], FIONREAD, &queued) == 0 && queued > 0;)
				    usleep(1000);
			    usleep(20000);
			    pthread_cancel(t);
		    }))
		    << "after " << before << " bytes";
		ASSERT_NE(fcntl(p[0], F_GETFD), -1) << "the descriptor was closed";
		ASSERT_EQ(write(p[1], "z", 1), 1);
		char c = 0;
		EXPECT_EQ(read(p[0], &c, 1), 1);
		EXPECT_EQ(c, 'z');
		close(p[0]);
		close(p[1]);
	}
}

// Descriptors that cannot be read give the read's error; *buf is set to null
// first and *size left alone.
TEST(UndumpFd, UnreadableDescriptors)
{
	fixtures::TempDir dir;
	write_file(dir / "file", "data");
	int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int wronly = open((dir / "file").c_str(), O_WRONLY | O_CLOEXEC);
	int closed = dup(wronly);
	close(closed);
	const struct {
		const char *what;
		int fd;
		int err;
	} rows[] = {
	    {"-1", -1, EBADF},
	    {"a closed descriptor", closed, EBADF},
	    {"a write-only file", wronly, EBADF},
	    {"a directory", dirfd, EISDIR},
	};
	for (auto &r : rows)
		EXPECT_EQ(load(r.fd).err, r.err) << r.what;
	close(dirfd);
	close(wronly);
}

} // namespace
