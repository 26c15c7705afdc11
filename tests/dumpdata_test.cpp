// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fixtures::pattern;
using fixtures::Pty;
using fixtures::read_file;
using fixtures::write_file;

namespace {

class Files : public fixtures::DescriptorsChecked<> {
      protected:
	// Loads path, expecting success, and returns the bytes.
	std::string load_ok(const std::string &path)
	{
		void *buf = nullptr;
		size_t size = 0;
		EXPECT_EQ(zv_undumpdata(path.c_str(), &buf, &size), 0) << path;
		std::string bytes(static_cast<char *>(buf), buf ? size : 0);
		free(buf);
		return bytes;
	}

	fixtures::TempDir dir_;
};

mode_t mode_of(const std::string &path)
{
	struct stat sb = {};
	EXPECT_EQ(stat(path.c_str(), &sb), 0) << path;
	return sb.st_mode & 07777;
}

// Names and sizes of what dir holds.
std::string listing(const std::string &dir)
{
	std::string out;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return "(unreadable)";
	while (struct dirent *e = readdir(d)) {
		struct stat sb = {};
		lstat((dir + "/" + e->d_name).c_str(), &sb);
		out += std::string(e->d_name) + ":" + std::to_string(sb.st_size) + " ";
	}
	closedir(d);
	return out;
}

// What fn writes to standard output and standard error, caught in a file
// under capture_dir.
std::string output_of(const std::function<void()> &fn, const std::string &capture_dir)
{
	std::string capture = capture_dir + "/output";
	fflush(stdout);
	fflush(stderr);
	int saved_out = dup(1), saved_err = dup(2);
	int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	dup2(fd, 1);
	dup2(fd, 2);
	close(fd);
	fn();
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);
	return read_file(capture);
}

// The leak checks stand on the descriptor count: each way of counting sees a
// descriptor come and go.
TEST(Fixtures, DescriptorCountsSeeOneMore)
{
	for (auto count : {fixtures::open_fds, fixtures::open_fds_by_poll}) {
		int before = count();
		int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(count(), before + 1);
		close(fd);
		EXPECT_EQ(count(), before);
	}
}

TEST_F(Files, SaveThenLoadKeepsBytesAndCount)
{
	for (size_t size :
	     {size_t{0}, size_t{1}, size_t{4096}, size_t{65537}, (size_t{1} << 20) + 3}) {
		std::string path = dir_ / "f";
		std::string bytes = pattern(size, static_cast<unsigned>(size));
		zv_dumpdata(path.c_str(), bytes.data(), bytes.size());
		EXPECT_EQ(read_file(path), bytes) << size;
		EXPECT_EQ(load_ok(path), bytes) << size;
	}
}

TEST_F(Files, SaveReplacesWholeContents)
{
	struct {
		size_t before, after;
	} cases[] = {{10000, 10}, {100, 0}, {10, 10000}};
	for (auto c : cases) {
		std::string path = dir_ / "f";
		write_file(path, std::string(c.before, 'x'));
		std::string bytes = pattern(c.after);
		zv_dumpdata(path.c_str(), bytes.data(), bytes.size());
		EXPECT_EQ(read_file(path), bytes) << c.before << " -> " << c.after;
	}
}

TEST_F(Files, SaveCreatesWithModeLessUmask)
{
	struct {
		mode_t mask, want;
	} cases[] = {{022, 0640}, {077, 0600}, {0, 0640}, {0266, 0400}};
	for (auto c : cases) {
		std::string path = dir_ / ("m" + std::to_string(c.mask));
		{
			fixtures::Umask u(c.mask);
			zv_dumpdata(path.c_str(), "ab", 2);
		}
		EXPECT_EQ(mode_of(path), c.want) << std::oct << c.mask;
		EXPECT_EQ(read_file(path), "ab");
	}
}

TEST_F(Files, SaveKeepsModeOfExistingFile)
{
	for (mode_t mode : {mode_t{0604}, mode_t{0755}, mode_t{0600}}) {
		std::string path = dir_ / "f";
		write_file(path, "old contents");
		ASSERT_EQ(chmod(path.c_str(), mode), 0);
		zv_dumpdata(path.c_str(), "new", 3);
		EXPECT_EQ(mode_of(path), mode);
		EXPECT_EQ(read_file(path), "new");
	}
}

// A save that cannot open or cannot write says nothing and makes nothing:
// not the missing directories, not a file in place of a directory.
TEST_F(Files, SaveFailsSilently)
{
	std::string sub = dir_ / "sub";
	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
	write_file(sub + "/inside", "kept");
	std::vector<std::string> paths = {dir_ / "no/such/dir/f", sub};
	// No space left: the write fails, and the descriptor is still closed.
	if (access("/dev/full", W_OK) == 0)
		paths.push_back("/dev/full");
	std::string bytes = pattern(1 << 16);
	fixtures::TempDir capture;
	for (const std::string &path : paths) {
		SCOPED_TRACE(path);
		std::string before = listing(dir_.path()) + listing(sub);
		std::string said = output_of(
		    [&] { zv_dumpdata(path.c_str(), bytes.data(), bytes.size()); }, capture.path());
		EXPECT_EQ(said, "");
		EXPECT_EQ(listing(dir_.path()) + listing(sub), before);
	}
	EXPECT_EQ(read_file(sub + "/inside"), "kept");
}

TEST_F(Files, SaveFollowsSymbolicLink)
{
	std::string target = dir_ / "target", link = dir_ / "link";
	ASSERT_EQ(symlink("target", link.c_str()), 0);

	zv_dumpdata(link.c_str(), "first save", 10);
	EXPECT_EQ(read_file(target), "first save");

	zv_dumpdata(link.c_str(), "2nd", 3);
	EXPECT_EQ(read_file(target), "2nd");
	struct stat sb = {};
	ASSERT_EQ(lstat(link.c_str(), &sb), 0);
	EXPECT_TRUE(S_ISLNK(sb.st_mode));
	EXPECT_EQ(load_ok(link), "2nd");
}

// What a failed load must leave behind: its code, a null block and, where the
// failure came before the size was known, the caller's size untouched.
struct Failed {
	int err;
	void *buf;
	size_t size;
};

Failed load_failing(const std::string &path)
{
	int stale = 0;
	Failed f{0, &stale, 12345};
	f.err = zv_undumpdata(path.c_str(), &f.buf, &f.size);
	return f;
}

// What a refused load left that it should not: empty when it failed with
// one of errs, handed back no block and left the caller's size at size.
std::string misses(const Failed &f, const std::vector<int> &errs, size_t size)
{
	std::string m;
	if (std::find(errs.begin(), errs.end(), f.err) == errs.end())
		m += std::string("failed with ") + strerror(f.err) + "; ";
	if (f.buf)
		m += "handed back a block; ";
	if (f.size != size)
		m += "left the size at " + std::to_string(f.size) + "; ";
	return m;
}

// Each way a load is refused but one (a file past size_t has a test of its
// own below, which the 32-bit stage looks for by name). A load refused before the size is known
// leaves the caller's size untouched (12345), one refused in the read the size it found. A row
// whose fixture this system cannot make is named, not run.
TEST_F(Files, LoadRefused)
{
	enum Where { here, unprivileged, address_space_limited };
	struct Row {
		const char *name;
		std::string path; // empty: not to be made here, for the reason in skip
		std::string skip;
		std::vector<int> errs;
		size_t size;
		Where where;
	};
	std::vector<Row> rows;
	rows.push_back({"missing file", dir_ / "absent", "", {ENOENT}, 12345, here});

	std::string secret = dir_ / "secret";
	write_file(secret, "not for you");
	ASSERT_EQ(chmod(secret.c_str(), 0), 0);
	ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
	std::string barred = fixtures::barred_to_others(dir_.path());
	rows.push_back(
	    {"unreadable file",
	     barred.empty() ? secret : "",
	     "an unprivileged user cannot reach the file: " + barred + " is closed to others",
	     {EACCES},
	     12345,
	     unprivileged});

	// A directory with a size fails in the one read of that size, which it
	// leaves; one that reports 0, as /proc's do, in the first read of a
	// stream, the size left alone.
	// A directory of its own, which the other rows' files leave alone: on
	// xfs and btrfs a directory's size follows its entries.
	std::string sized = dir_ / "sized";
	ASSERT_EQ(mkdir(sized.c_str(), 0755), 0);
	write_file(sized + "/entry", "x");
	struct stat sb = {};
	ASSERT_EQ(stat(sized.c_str(), &sb), 0);
	rows.push_back({"directory with a size",
	                sb.st_size > 0 ? sized : "",
	                "a directory here reports a size of 0",
	                {EISDIR},
	                static_cast<size_t>(sb.st_size),
	                here});
	const char *sizeless = "/proc/self/";
	bool reports_0 = stat(sizeless, &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_size == 0;
	rows.push_back({"directory reporting a size of 0",
	                reports_0 ? sizeless : "",
	                "no /proc/self that reports a size of 0",
	                {EISDIR},
	                12345,
	                here});

	// In a child whose address space is limited, so that no allocator that
	// grants the 8 TiB (jemalloc and mimalloc do) can fill the machine's memory.
	std::string sparse = dir_ / "sparse";
	rows.push_back({"8 TiB sparse file",
	                fixtures::sparse_file(sparse, off_t{8} << 40) ? sparse : "",
	                "the file system refuses an 8 TiB file",
	                {ENOMEM, EOVERFLOW},
	                12345,
	                address_space_limited});

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		if (row.path.empty()) {
			std::printf("[  NOTE    ] not run: %s: %s\n", row.name, row.skip.c_str());
			continue;
		}
		if (row.where == here) {
			EXPECT_EQ(misses(load_failing(row.path), row.errs, row.size), "");
			continue;
		}
		auto in_child = row.where == unprivileged ? fixtures::in_unprivileged_child
		                                          : fixtures::in_child;
		int r = in_child([&] {
			if (row.where == address_space_limited &&
			    !fixtures::limit_address_space(uint64_t{1} << 30))
				return 2;
			return misses(load_failing(row.path), row.errs, row.size).empty() ? 0 : 1;
		});
		if (r == 2)
			std::printf(
			    "[  NOTE    ] not run: %s: no /proc/self/status or RLIMIT_AS to "
			    "limit the address space with\n",
			    row.name);
		else
			EXPECT_EQ(r, 0) << "in the child";
	}
}

// An empty file loads as an empty block of its own, to free: it is read once
// to its end, as nothing else tells it from a pseudo-file that reports 0.
TEST_F(Files, LoadEmptyFile)
{
	std::string path = dir_ / "empty";
	write_file(path, "");
	void *buf = nullptr;
	size_t size = 99;
	int err = zv_undumpdata(path.c_str(), &buf, &size);
	EXPECT_EQ(err, 0) << strerror(err);
	EXPECT_NE(buf, nullptr);
	EXPECT_EQ(size, 0u);
	free(buf);
}

// Forks a child that writes bytes, a piece at a time with a pause after
// each, into the descriptor open_end() gives it, then ends; returns it.
pid_t feeding_child(const std::function<int()> &open_end, const std::string &bytes)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	int fd = open_end();
	for (size_t at = 0; fd >= 0 && at < bytes.size(); at += 1000) {
		size_t n = std::min(size_t{1000}, bytes.size() - at);
		if (write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n))
			fixtures::child_exit(1);
		usleep(50);
	}
	fixtures::child_exit(fd >= 0 ? 0 : 1);
}

bool child_succeeded(pid_t child)
{
	int status = 0;
	return child > 0 && fixtures::wait_pid(child, &status) == child && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

// A FIFO, and a pipe named as /dev/fd/N or /proc/self/fd/N (as a shell's
// <(command) names one), load whole to their end while a child feeds them
// slowly. A socket has no name that opens it (Linux: ENXIO).
TEST_F(Files, LoadStreamsByName)
{
	std::string bytes = pattern(300 << 10, 3);
	std::string fifo = dir_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	pid_t child = feeding_child([&] { return open(fifo.c_str(), O_WRONLY); }, bytes);
	EXPECT_TRUE(load_ok(fifo) == bytes) << "the FIFO";
	EXPECT_TRUE(child_succeeded(child));

	for (const char *dir : {"/dev/fd/", "/proc/self/fd/"}) {
		if (access(dir, X_OK) != 0)
			continue;
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		child = feeding_child(
		    [&] {
			    close(p[0]);
			    return p[1];
		    },
		    bytes);
		close(p[1]);
		EXPECT_TRUE(load_ok(dir + std::to_string(p[0])) == bytes) << dir << " of a pipe";
		close(p[0]);
		EXPECT_TRUE(child_succeeded(child));

		int s[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
		Failed f = load_failing(dir + std::to_string(s[0]));
		EXPECT_EQ(f.err, ENXIO) << dir << " of a socket: " << strerror(f.err);
		close(s[0]);
		close(s[1]);
	}
}

// A character device loads to its end: a terminal's, in its canonical mode,
// is the end-of-file character at the start of a line.
TEST_F(Files, LoadTerminalToItsEnd)
{
	Pty pty;
	if (pty.master < 0)
		GTEST_SKIP() << "no pseudo-terminal to be had";
	std::string typed = "line one\nline two\n";
	ASSERT_TRUE(pty.type(typed));
	EXPECT_EQ(load_ok(pty.name), typed);
}

// A terminal that a load or a save (a replace in place too) names is only
// read or written: a session leader with no controlling terminal (a daemon
// after setsid) does not acquire it. Each runs on a terminal of its own, in
// a child of its own session, which then asks for its controlling terminal.
// The load's input is typed in beforehand, ending with the end-of-file character; the child ends
// what it wrote with a mark, up to which the test reads it back. (Linux of
// late gives an open without read access, as the save's is, no controlling
// terminal whatever its flags; other systems may.)
TEST_F(Files, TerminalByNameDoesNotBecomeControlling)
{
	const std::string typed = "typed\n";
	const struct {
		const char *what;
		bool typed_in;
		std::function<bool(const char *name)> call; // whether it did its part
		const char *written;
	} rows[] = {
	    {"load", true,
	     [&](const char *name) {
		     void *buf = nullptr;
		     size_t size = 0;
		     bool ok = zv_undumpdata(name, &buf, &size) == 0 &&
		               std::string(static_cast<char *>(buf), size) == typed;
		     free(buf);
		     return ok;
	     },
	     ""},
	    {"save", false,
	     [](const char *name) {
		     zv_dumpdata(name, "saved", 5);
		     return true;
	     },
	     "saved"},
	    {"replace in place", false,
	     [](const char *name) { return zv_replacedata(name, "in place", 8, ZV_INPLACE) == 0; },
	     "in place"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		Pty pty;
		if (pty.master < 0)
			GTEST_SKIP() << "no pseudo-terminal to be had";
		struct termios quiet = pty.modes;
		quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &quiet), 0);
		if (row.typed_in) {
			ASSERT_TRUE(pty.type(typed));
		}
		int r = fixtures::in_child([&] {
			if (setsid() < 0)
				return 3;
			if (!row.call(pty.name.c_str()) || write(pty.slave, "|", 1) != 1)
				return 2;
			int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
			if (tty >= 0)
				close(tty);
			return tty >= 0 ? 1 : errno == ENXIO ? 0 : 4;
		});
		EXPECT_EQ(r, 0) << (r == 1   ? "the terminal became the controlling one"
		                    : r == 2 ? "the call failed"
		                             : "no session of its own, or no answer");
		std::string written;
		char c;
		while (r != 3 && read(pty.master, &c, 1) == 1 && c != '|')
			written += c;
		EXPECT_EQ(written, row.written);
	}
}

// /proc reports a size of 0 for what it holds; the load is what a read by
// hand finds: whole where the contents hold still, and /proc/self/status
// line by line up to each value, which moves.
TEST_F(Files, LoadProcFilesAsReadByHand)
{
	if (access("/proc/self/status", R_OK) != 0)
		GTEST_SKIP() << "no /proc here";
	for (const char *path : {"/proc/self/cmdline", "/proc/self/limits", "/proc/filesystems"}) {
		std::string by_hand = read_file(path);
		EXPECT_FALSE(by_hand.empty()) << path;
		EXPECT_TRUE(load_ok(path) == by_hand) << path;
	}
	std::string status = load_ok("/proc/self/status");
	EXPECT_EQ(fixtures::line_keys(status), fixtures::line_keys(read_file("/proc/self/status")));
	EXPECT_NE(status.find("\nPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos)
	    << status;
}

// A thread blocked reading a FIFO whose writer sends nothing more can be
// cancelled; it leaves no descriptor open (checked on tear down) and no
// block (the sanitizer and valgrind runs check).
TEST_F(Files, CancelledLoadOfFifoLeavesNothingOpen)
{
	std::string fifo = dir_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// Both ends at once, so that the load's open finds a writer.
	int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(held, 0);
	ASSERT_EQ(write(held, "abc", 3), 3);
	auto load = [&] {
		void *buf;
		size_t size;
		zv_undumpdata(fifo.c_str(), &buf, &size);
	};
	EXPECT_TRUE(fixtures::ends_cancelled(load, [](pthread_t t) {
		usleep(20000); // until the load has read what there is and waits
		pthread_cancel(t);
	}));
	close(held);
}

TEST_F(Files, LoadFileBeyondSizeTIsRefused)
{
	if (sizeof(size_t) >= sizeof(off_t))
		GTEST_SKIP() << "size_t holds any file size here";
	std::string path = dir_ / "sparse";
	ASSERT_TRUE(fixtures::sparse_file(path, (off_t{4} << 30) + 3));
	EXPECT_EQ(misses(load_failing(path), {EOVERFLOW}, 12345), "");
}

// Every byte arrives, in order, though the reader is slow and a timer signal
// keeps interrupting the writes.
TEST_F(Files, SaveIntoSlowlyDrainedFifo)
{
	std::string fifo = dir_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// Holding both ends first lets the save's open find a reader at once,
	// and the reader meet end of file only once the save is done.
	int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(rd, 0);
	int wr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(wr, 0);
	ASSERT_EQ(fcntl(rd, F_SETFL, 0), 0);

	std::string bytes = pattern(4 << 20, 5), got;
	int before = fixtures::interruptions;
	std::thread t = fixtures::peer([&] { got = fixtures::drain_slowly(rd); });
	{
		fixtures::InterruptingTimer timer(300);
		zv_dumpdata(fifo.c_str(), bytes.data(), bytes.size());
	}
	close(wr);
	t.join();
	close(rd);
	EXPECT_EQ(got.size(), bytes.size());
	EXPECT_TRUE(got == bytes) << "bytes lost or reordered";
	EXPECT_GT(fixtures::interruptions - before, 0) << "the timer never interrupted the save";
}

// A FIFO's open waits for the other end while a timer signal keeps
// interrupting it; both functions retry the open until the peer comes.
TEST_F(Files, OpenOfFifoRidesOutTimerSignals)
{
	std::string fifo = dir_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::atomic<bool> done{false};
	// Opens the other end without blocking once the timer has interrupted
	// the call under test a few times, or once that call has given up.
	auto other_end = [&](int flags) {
		int until = fixtures::interruptions + 5;
		while (fixtures::interruptions < until && !done)
			usleep(100);
		int fd;
		while ((fd = open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC)) < 0 && !done)
			usleep(100);
		return fd;
	};

	int before = fixtures::interruptions;
	std::thread writer = fixtures::peer([&] {
		int fd = other_end(O_WRONLY);
		if (fd >= 0)
			close(fd);
	});
	void *buf = nullptr;
	size_t size = 99;
	int err;
	{
		fixtures::InterruptingTimer timer(300);
		err = zv_undumpdata(fifo.c_str(), &buf, &size);
	}
	done = true;
	writer.join();
	EXPECT_EQ(err, 0) << strerror(err);
	EXPECT_EQ(size, 0u);
	free(buf);

	done = false;
	std::string got;
	std::thread reader = fixtures::peer([&] {
		int fd = other_end(O_RDONLY);
		while (!done)
			usleep(100);
		got = fixtures::drain_slowly(fd);
		close(fd);
	});
	{
		fixtures::InterruptingTimer timer(300);
		zv_dumpdata(fifo.c_str(), "abc", 3);
	}
	done = true;
	reader.join();
	EXPECT_EQ(got, "abc");
	EXPECT_GE(fixtures::interruptions - before, 10) << "the timer did not interrupt the opens";
}

// Runs fn in a forked child, then during() (if given) here, and tells whether
// the child ended by exiting with 0.
bool exits_cleanly(const std::function<void()> &fn, const std::function<void()> &during = {})
{
	pid_t pid = fork();
	if (pid == 0) {
		fn();
		fixtures::child_exit(0);
	}
	if (during)
		during();
	int status = 0;
	return pid > 0 && fixtures::wait_pid(pid, &status) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

// With SIGXFSZ and SIGPIPE ignored, as the header advises, a save past the
// file size limit or into a FIFO whose reader has gone ends silently.
TEST_F(Files, SaveWithSignalsIgnoredEndsSilently)
{
	std::string bytes = pattern(1 << 20);
	std::string path = dir_ / "limited";
	EXPECT_TRUE(exits_cleanly([&] {
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit lim = {4096, 4096};
		setrlimit(RLIMIT_FSIZE, &lim);
		zv_dumpdata(path.c_str(), bytes.data(), bytes.size());
	})) << "past the file size limit";
	EXPECT_EQ(read_file(path), bytes.substr(0, 4096));

	// The reader takes one byte, showing the save is writing, and goes.
	std::string fifo = dir_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	EXPECT_TRUE(exits_cleanly(
	    [&] {
		    signal(SIGPIPE, SIG_IGN);
		    zv_dumpdata(fifo.c_str(), bytes.data(), bytes.size());
	    },
	    [&] {
		    int rd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
		    char first;
		    EXPECT_EQ(read(rd, &first, 1), 1);
		    close(rd);
	    }))
	    << "into a FIFO whose reader has gone";
}

// A thread cancelled in a save leaves no descriptor behind (checked on tear
// down), and one blocked in the open of a FIFO that nobody reads can still be
// cancelled.
TEST_F(Files, CancelledSaveLeavesNothingOpen)
{
	std::string fifo = dir_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::string bytes = pattern(4 << 20);
	auto save = [&] { zv_dumpdata(fifo.c_str(), bytes.data(), bytes.size()); };
	EXPECT_TRUE(fixtures::ends_cancelled(save, pthread_cancel)) << "in the open";

	// With a reader that takes one byte and no more, the save blocks in a
	// write once the pipe is full.
	int rd = -1;
	char first = 0;
	EXPECT_TRUE(fixtures::ends_cancelled(save, [&](pthread_t t) {
		rd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
		EXPECT_EQ(read(rd, &first, 1), 1);
		pthread_cancel(t);
	})) << "in a write";
	close(rd);
	EXPECT_EQ(first, bytes[0]);
}

// Whatever a caller passes gets a defined answer. Each row is loaded, then
// saved; the save either changes nothing or leaves its bytes in `holds`.
TEST_F(Files, BadInput)
{
	std::string file = dir_ / "file", old = dir_ / "old";
	write_file(file, "kept");
	write_file(old, "old contents");
	ASSERT_EQ(symlink("absent", (dir_ / "dangling").c_str()), 0);
	ASSERT_EQ(symlink("loop2", (dir_ / "loop1").c_str()), 0);
	ASSERT_EQ(symlink("loop1", (dir_ / "loop2").c_str()), 0);
	std::string deep = dir_.path();
	while (deep.size() <= PATH_MAX)
		deep += "/d";

	struct {
		const char *name;
		std::string path;
		int err;
		std::string holds;
		const char *bytes;
		size_t size;
	} rows[] = {
	    {"empty path", "", ENOENT, "", "abc", 3},
	    {"name too long", dir_ / std::string(NAME_MAX + 1, 'n'), ENAMETOOLONG, "", "abc", 3},
	    {"path too long", deep, ENAMETOOLONG, "", "abc", 3},
	    {"path through a file", file + "/x", ENOTDIR, "", "abc", 3},
	    {"dangling symbolic link", dir_ / "dangling", ENOENT, dir_ / "absent", "abc", 3},
	    {"symbolic-link loop", dir_ / "loop1", ELOOP, "", "abc", 3},
	    {"save of nothing from null", old, 0, old, nullptr, 0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		Failed f = load_failing(row.path);
		EXPECT_EQ(f.err, row.err) << strerror(f.err);
		if (f.err) {
			EXPECT_EQ(f.buf, nullptr);
			EXPECT_EQ(f.size, 12345u);
		}
		free(f.err ? nullptr : f.buf);

		std::string before = listing(dir_.path());
		zv_dumpdata(row.path.c_str(), row.bytes, row.size);
		if (row.holds.empty()) {
			EXPECT_EQ(listing(dir_.path()), before);
		} else {
			EXPECT_EQ(read_file(row.holds),
			          std::string(row.bytes ? row.bytes : "", row.size));
			EXPECT_EQ(load_ok(row.holds), read_file(row.holds));
		}
	}
	EXPECT_EQ(read_file(file), "kept");
}

// Each function that reports leaves its failure's value in errno too, for
// perror and callers that read errno: the errors of a system call, and those
// the library finds itself.
TEST_F(Files, ErrnoHoldsTheFailure)
{
	std::string file = dir_ / "file";
	write_file(file, "kept");
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(write(p[1], "abcdef", 6), 6);
	close(p[1]);
	int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	void *buf;
	size_t size;
	const struct {
		const char *what;
		std::function<int()> call;
		int err;
		bool here; // false where the system lacks the fixture
	} rows[] = {
	    {"zv_undumpdata of nothing",
	     [&] { return zv_undumpdata((dir_ / "absent").c_str(), &buf, &size); }, ENOENT, true},
	    {"zv_undumpdata of a directory",
	     [&] { return zv_undumpdata(dir_.path().c_str(), &buf, &size); }, EISDIR, true},
	    // Descriptors open the wrong way round, rather than -1 or a closed
	    // one, which a descriptor checker would report as the test's fault.
	    {"zv_undumpfd of a write-only descriptor",
	     [&] { return zv_undumpfd(full, &buf, &size, SIZE_MAX); }, EBADF, full >= 0},
	    {"zv_undumpfd past its limit", [&] { return zv_undumpfd(p[0], &buf, &size, 5); }, EFBIG,
	     true},
	    {"zv_replacedata of a directory",
	     [&] { return zv_replacedata(dir_.path().c_str(), "x", 1, 0); }, EISDIR, true},
	    {"zv_replacedata with an unknown flag",
	     [&] { return zv_replacedata(file.c_str(), "x", 1, 1u); }, EINVAL, true},
	    {"zv_replacedata under a missing directory",
	     [&] { return zv_replacedata((dir_ / "no/f").c_str(), "x", 1, 0); }, ENOENT, true},
	    {"zv_dumpfd to a pipe's read end", [&] { return zv_dumpfd(p[0], "x", 1); }, EBADF,
	     true},
	    {"zv_dumpfd to /dev/full", [&] { return zv_dumpfd(full, "x", 1); }, ENOSPC, full >= 0},
	};
	for (auto &r : rows) {
		if (!r.here)
			continue;
		errno = 0;
		int err = r.call();
		int after = errno;
		EXPECT_EQ(err, r.err) << r.what << ": " << strerror(err);
		EXPECT_EQ(after, err) << r.what << ": errno " << strerror(after);
	}
	EXPECT_EQ(read_file(file), "kept");
	close(p[0]);
	if (full >= 0)
		close(full);
}

} // namespace
