// SPDX-License-Identifier: MIT
#include "fixtures.h"
#include "net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

using fixtures::drain_slowly;
using fixtures::interruptions;
using fixtures::pattern;
using fixtures::peer;
using zv::net_read;
using zv::net_write;

namespace {

// Owns both ends of a pipe. An fd of -1 marks an end already closed or handed to someone else, so
// the destructor closes only what is still held.
struct Pipe {
	int fd[2] = {-1, -1};
	Pipe()
	{
		if (pipe(fd) != 0)
			throw std::runtime_error("pipe failed");
	}
	~Pipe()
	{
		close_read();
		close_write();
	}
	void close_read()
	{
		if (fd[0] >= 0)
			close(fd[0]);
		fd[0] = -1;
	}
	void close_write()
	{
		if (fd[1] >= 0)
			close(fd[1]);
		fd[1] = -1;
	}
};

// Writes bytes in small pieces, pausing between them, then closes fd.
void feed_slowly(int fd, const std::string &bytes, size_t piece)
{
	// The last piece may be shorter: 200000 bytes in pieces of 777 end with one of 311.
	for (size_t off = 0; off < bytes.size(); off += piece) {
		size_t n = std::min(piece, bytes.size() - off);
		if (write(fd, bytes.data() + off, n) != static_cast<ssize_t>(n))
			break;
		usleep(20);
	}
	// Reached after a failed write too, so the reader meets end of file instead of waiting
	// forever.
	close(fd);
}

// Reads bytes.size() with one net_read from a pipe that a peer feeds piece
// by piece, and returns what arrived.
std::string read_fed_slowly(const std::string &bytes, size_t piece)
{
	Pipe p;
	int in = p.fd[1];
	// Otherwise ~Pipe would close the same number again, by then perhaps another open file.
	p.fd[1] = -1; // the peer closes it
	std::thread t = peer([&] { feed_slowly(in, bytes, piece); });
	std::string got(bytes.size(), '\0');
	// EXPECT, not ASSERT: the thread must be joined even on a mismatch, since destroying a
	// joinable std::thread ends the process.
	EXPECT_EQ(net_read(p.fd[0], got.data(), got.size()), static_cast<ssize_t>(bytes.size()));
	t.join();
	return got;
}

TEST(NetRead, CollectsPartialReadsUntilCount)
{
	struct {
		size_t piece, total;
	} cases[] = {{1, 3000}, {777, 200000}, {65536, 1 << 20}};
	for (auto c : cases) {
		std::string bytes = pattern(c.total, static_cast<unsigned>(c.piece));
		EXPECT_EQ(read_fed_slowly(bytes, c.piece), bytes) << c.piece;
	}
}

TEST(NetRead, StopsAtEndOfFile)
{
	Pipe p;
	ASSERT_EQ(write(p.fd[1], "0123456789", 10), 10);
	// With a write end still open, net_read would wait for the other 90 bytes.
	p.close_write();
	char buf[100];
	EXPECT_EQ(net_read(p.fd[0], buf, sizeof buf), 10);
	EXPECT_EQ(std::string(buf, 10), "0123456789");
	EXPECT_EQ(net_read(p.fd[0], buf, sizeof buf), 0);
}

TEST(NetIo, ReportsFailureWithErrno)
{
	Pipe p;
	char buf[16] = {};
	errno = 0;
	// The write end is not open for reading, hence EBADF.
	EXPECT_EQ(net_read(p.fd[1], buf, sizeof buf), -1);
	EXPECT_EQ(errno, EBADF);

	struct sigaction ign = {}, old = {};
	// By default SIGPIPE would kill the process before EPIPE could be seen.
	ign.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ign, &old);
	p.close_read();
	errno = 0;
	EXPECT_EQ(net_write(p.fd[1], buf, sizeof buf), -1);
	EXPECT_EQ(errno, EPIPE);
	sigaction(SIGPIPE, &old, nullptr);
}

// Writes bytes into p with net_write, a peer draining it slowly, then
// closes its writing end; tells whether every byte arrived, in order.
bool drained_whole(Pipe &p, const std::string &bytes)
{
	std::string got;
	std::thread t = peer([&] { got = drain_slowly(p.fd[0]); });
	EXPECT_EQ(net_write(p.fd[1], bytes.data(), bytes.size()),
	          static_cast<ssize_t>(bytes.size()));
	p.close_write();
	t.join();
	return got == bytes;
}

TEST(NetIo, RidesOutTimerSignals)
{
	fixtures::InterruptingTimer timer(300);
	std::string bytes = pattern(4 << 20);

	int before = interruptions;
	{
		Pipe p;
		EXPECT_TRUE(drained_whole(p, bytes)) << "write: bytes lost or reordered";
	}
	EXPECT_TRUE(read_fed_slowly(bytes, 3000) == bytes) << "read: bytes lost or reordered";
	EXPECT_GT(interruptions - before, 0) << "the timer never interrupted a transfer";
}

// Non-blocking, a read that finds nothing fails with EAGAIN; a write waits.
TEST(NetIo, WouldBlockOnNonBlockingPipe)
{
	Pipe p;
	for (int fd : p.fd)
		ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
	char buf[16];
	errno = 0;
	EXPECT_EQ(net_read(p.fd[0], buf, sizeof buf), -1);
	EXPECT_EQ(errno, EAGAIN);

	// More than the pipe holds: it fills, and the write waits for room as
	// a slow reader makes it.
	ASSERT_EQ(fcntl(p.fd[0], F_SETFL, fcntl(p.fd[0], F_GETFL) & ~O_NONBLOCK), 0);
	EXPECT_TRUE(drained_whole(p, pattern(1 << 20))) << "write: bytes lost or reordered";
}

} // namespace
