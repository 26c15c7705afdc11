// SPDX-License-Identifier: MIT
// zv_dumpfd on real descriptors: a pipe drained slowly by another process,
// blocking or not, /dev/full, files at a position and appending, descriptors that cannot be
// written, and the signals a write can raise.
#include "fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using fixtures::pattern;
using fixtures::read_file;
using fixtures::write_file;

namespace {

// zv_dumpfd, checking that a failure leaves its value in errno too.
int dump(int fd, const void *buf, size_t size)
{
	errno = 0;
	int err = zv_dumpfd(fd, buf, size);
	if (err) {
		EXPECT_EQ(errno, err) << "errno differs from the result";
	}
	return err;
}

// How a child process ended: its exit status, or 128 and the signal.
int ended(pid_t pid)
{
	int status = 0;
	if (fixtures::wait_pid(pid, &status) != pid)
		return -1;
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Every byte arrives once, in order, though the reading process is slow and
// a timer signal keeps interrupting the blocked writes, or, where the pipe
// is non-blocking, the waits for room.
TEST(DumpFd, PipeDrainedSlowlyByChildWhileTimerInterrupts)
{
	std::string bytes = pattern((4 << 20) + 3, 7);
	for (int flags : {0, O_NONBLOCK}) {
		SCOPED_TRACE(flags ? "non-blocking" : "blocking");
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		ASSERT_EQ(fcntl(p[1], F_SETFL, flags), 0);
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			close(p[1]);
			fixtures::child_exit(fixtures::drain_slowly(p[0]) == bytes ? 0 : 1);
		}
		close(p[0]);
		int before = fixtures::interruptions, err;
		{
			fixtures::InterruptingTimer timer(300);
			err = dump(p[1], bytes.data(), bytes.size());
		}
		close(p[1]);
		EXPECT_EQ(err, 0) << strerror(err);
		EXPECT_EQ(ended(child), 0) << "the reader did not get every byte in order";
		EXPECT_GT(fixtures::interruptions - before, 0)
		    << "the timer never interrupted a write";
	}
}

// At the descriptor's position, which ends past the bytes; at the end of a
// file opened to append, wherever its position was set.
TEST(DumpFd, WritesAtPositionOrAppends)
{
	fixtures::TempDir dir;
	std::string path = dir / "file", big = pattern(3 << 20, 3);
	for (bool append : {false, true}) {
		SCOPED_TRACE(append ? "O_APPEND" : "at the position");
		write_file(path, "0123456789");
		int fd = open(path.c_str(), (append ? O_WRONLY | O_APPEND : O_RDWR) | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
		EXPECT_EQ(dump(fd, "ab", 2), 0);
		EXPECT_EQ(dump(fd, big.data(), big.size()), 0);
		off_t at = lseek(fd, 0, SEEK_CUR);
		close(fd);
		std::string want = append ? "0123456789ab" + big : "01ab" + big;
		EXPECT_TRUE(read_file(path) == want) << read_file(path).size() << " bytes";
		EXPECT_EQ(at, static_cast<off_t>(want.size()));
	}
}

// Each failing descriptor gives the write's error, a write of no bytes too
// (/dev/full refuses even that); a good one takes no bytes and is left as it
// was.
TEST(DumpFd, FailuresOfTheWrite)
{
	fixtures::TempDir dir;
	std::string path = dir / "file";
	write_file(path, "kept");
	int rdonly = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	int wronly = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	int closed = dup(rdonly);
	close(closed);
	ASSERT_GE(rdonly, 0);
	ASSERT_GE(wronly, 0);
	const struct {
		const char *what;
		int fd;
		int err;
		int err_of_none;
	} rows[] = {
	    {"-1", -1, EBADF, EBADF},
	    {"a closed descriptor", closed, EBADF, EBADF},
	    {"a read-only file", rdonly, EBADF, EBADF},
	    {"/dev/full", full, ENOSPC, ENOSPC},
	    {"a writable file", wronly, 0, 0},
	};
	std::string bytes = pattern(100 << 10);
	for (auto &r : rows) {
		if (r.fd == full && full < 0)
			continue;
		EXPECT_EQ(dump(r.fd, bytes.data(), r.err ? bytes.size() : 0), r.err) << r.what;
		EXPECT_EQ(dump(r.fd, nullptr, 0), r.err_of_none) << r.what << ", no bytes";
	}
	EXPECT_EQ(read_file(path), "kept");
	for (int fd : {rdonly, wronly, full})
		if (fd >= 0)
			close(fd);
}

// Fills a pipe whose writing end fd is non-blocking with the first bytes
// of bytes, and returns their count.
size_t fill(int fd, const std::string &bytes)
{
	size_t full = 0;
	ssize_t n;
	while ((n = write(fd, bytes.data() + full, bytes.size() - full)) > 0)
		full += static_cast<size_t>(n);
	EXPECT_EQ(errno, EAGAIN) << "the pipe took all " << full << " bytes";
	return full;
}

// A pipe made non-blocking by another process, full when the call begins
// and drained by a reader that takes 4 KiB at a time: the call waits for
// room each time and delivers every byte, in order.
TEST(DumpFd, NonBlockingPipeWaitsForRoom)
{
	std::string bytes = pattern(1 << 20, 9);
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
	size_t full = fill(p[1], bytes);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(p[1]);
		std::string got;
		char piece[4096];
		ssize_t n;
		while ((n = read(p[0], piece, sizeof piece)) > 0)
			got.append(piece, static_cast<size_t>(n));
		fixtures::child_exit(got == bytes ? 0 : 1);
	}
	close(p[0]);
	int err = dump(p[1], bytes.data() + full, bytes.size() - full);
	close(p[1]);
	EXPECT_EQ(err, 0) << strerror(err);
	EXPECT_EQ(ended(child), 0) << "the reader did not get every byte in order";
}

// A full non-blocking pipe whose reader goes while the call waits for room
// (or before it), no byte read, fails with EPIPE, SIGPIPE ignored, rather
// than waiting on.
TEST(DumpFd, NonBlockingPipeWhoseReaderGoesGivesEpipe)
{
	std::string bytes = pattern(1 << 20, 5);
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		signal(SIGPIPE, SIG_IGN);
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0 || fcntl(p[1], F_SETFL, O_NONBLOCK) != 0)
			fixtures::child_exit(2);
		size_t full = fill(p[1], bytes);
		pid_t reader = fork();
		if (reader == 0)
			fixtures::child_exit(0);
		close(p[0]);
		bool epipe = reader > 0 &&
		             zv_dumpfd(p[1], bytes.data() + full, bytes.size() - full) == EPIPE &&
		             errno == EPIPE;
		fixtures::child_exit(epipe && ended(reader) == 0 ? 0 : 1);
	}
	EXPECT_EQ(ended(writer), 0);
}

// The signals a write raises end a child that keeps their default action;
// ignored, the call fails with EPIPE and EFBIG, a file having taken the
// bytes up to its limit.
TEST(DumpFd, SignalsOfAGoneReaderAndTheSizeLimit)
{
	fixtures::TempDir dir;
	std::string bytes = pattern(1 << 20), path = dir / "limited";
	for (bool ignored : {false, true}) {
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			if (ignored)
				signal(SIGPIPE, SIG_IGN);
			int p[2];
			if (pipe(p) != 0)
				fixtures::child_exit(2);
			close(p[0]);
			fixtures::child_exit(zv_dumpfd(p[1], bytes.data(), bytes.size()) == EPIPE &&
			                             errno == EPIPE
			                         ? 0
			                         : 1);
		}
		EXPECT_EQ(ended(child), ignored ? 0 : 128 + SIGPIPE)
		    << "reader gone, ignored " << ignored;

		child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			if (ignored)
				signal(SIGXFSZ, SIG_IGN);
			struct rlimit lim = {4096, 4096};
			int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
			if (fd < 0 || setrlimit(RLIMIT_FSIZE, &lim) != 0)
				fixtures::child_exit(2);
			bool efbig = zv_dumpfd(fd, bytes.data(), bytes.size()) == EFBIG &&
			             errno == EFBIG && lseek(fd, 0, SEEK_CUR) == 4096;
			fixtures::child_exit(efbig ? 0 : 1);
		}
		EXPECT_EQ(ended(child), ignored ? 0 : 128 + SIGXFSZ)
		    << "size limit, ignored " << ignored;
		EXPECT_TRUE(read_file(path) == bytes.substr(0, 4096));
	}
}

// A thread blocked in a write to a full pipe, or waiting for room on a
// non-blocking one, can be cancelled; the descriptor stays open, and the
// pipe holds the first bytes.
TEST(DumpFd, CancelledInBlockedWriteLeavesDescriptorOpen)
{
	std::string bytes = pattern(4 << 20, 11);
	for (int flags : {0, O_NONBLOCK}) {
		SCOPED_TRACE(flags ? "non-blocking" : "blocking");
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC | flags), 0);
		auto in_dump = [&] { zv_dumpfd(p[1], bytes.data(), bytes.size()); };
		EXPECT_TRUE(fixtures::ends_cancelled(in_dump, [](pthread_t t) {
			usleep(20000); // until the pipe is full and the writer waits
			pthread_cancel(t);
		}));
		ASSERT_NE(fcntl(p[1], F_GETFD), -1) << "the descriptor was closed";
		ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
		std::string got = fixtures::drain_slowly(p[0]);
		EXPECT_TRUE(got == bytes.substr(0, got.size()))
		    << "not the first bytes of the buffer";
		close(p[0]);
		close(p[1]);
	}
}

} // namespace
