/* SPDX-License-Identifier: MIT */
// Real-file fixtures shared by the tests.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <thread>

namespace fixtures {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
      public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const
	{
		return path_;
	}
	std::string operator/(const std::string &name) const
	{
		return path_ + "/" + name;
	}

      private:
	std::string path_;
};

// A tmpfs of size bytes mounted at dir/mnt, unmounted with the object;
// why() is empty where it is mounted, else why not (it needs root).
class SmallTmpfs {
      public:
	SmallTmpfs(const std::string &dir, size_t size);
	~SmallTmpfs();
	SmallTmpfs(const SmallTmpfs &) = delete;
	SmallTmpfs &operator=(const SmallTmpfs &) = delete;

	const std::string &why() const
	{
		return why_;
	}
	std::string operator/(const std::string &name) const
	{
		return at_ + "/" + name;
	}
	const std::string &path() const
	{
		return at_;
	}

      private:
	std::string at_, why_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// size bytes of a pattern that holds every byte value, NUL included.
std::string pattern(size_t size, unsigned seed = 1);
// Makes path a sparse file of size bytes; false if the file system refuses.
bool sparse_file(const std::string &path, off_t size);
// Bytes free to an unprivileged user on the file system under path (0 when
// unknown), and memory the system can give without swapping (UINT64_MAX
// when unknown, so that nothing is skipped for it).
uint64_t free_bytes(const std::string &path);
uint64_t available_memory();
// Empty if there are disk bytes free under dir and memory bytes of memory
// available; otherwise what is short, how much and where.
std::string shortage(const std::string &dir, uint64_t disk, uint64_t memory);
// In a test body: skips it with the shortage, if any.
#define ZV_SKIP_UNLESS_ROOM(dir, disk, memory)                                                     \
	do {                                                                                       \
		std::string short_of = fixtures::shortage(dir, disk, memory);                      \
		if (!short_of.empty())                                                             \
			GTEST_SKIP() << short_of;                                                  \
	} while (0)
// Each line of text up to its first colon: /proc/self/status without its
// values, which move between two reads.
std::string line_keys(const std::string &text);
// Reads a pipe or FIFO to its end in small pieces, pausing between them;
// while an InterruptingTimer is in force, not past the first piece until it
// has fired, so that however fast the machine the writer meets its signal.
std::string drain_slowly(int fd);
// Descriptors open in this process, give or take a constant: those
// /proc/self/fd (or /dev/fd) lists, or where neither is, open_fds_by_poll's.
int open_fds();
// Descriptors below the process's limit (at most 65536) that poll finds open.
int open_fds_by_poll();
// A fixture that fails a test which leaves a descriptor open: the count
// taken as the fixture is made is checked again at TearDown.
template <typename Base = ::testing::Test>
class DescriptorsChecked : public Base {
      protected:
	void TearDown() override
	{
		EXPECT_EQ(open_fds(), fds_) << "a descriptor was left open";
	}

      private:
	int fds_ = open_fds();
};
// waitpid, called again when a signal interrupts it: a timer's signal may
// come late (valgrind delivers it at its next chance), whatever the test.
pid_t wait_pid(pid_t pid, int *status, int options = 0);
// Ends a forked child with code, its descriptors above 2 closed first: a
// checker that follows children (valgrind 3.24's descriptor tracking) fails
// one that exits with any still open.
[[noreturn]] void child_exit(int code);
// Runs fn in a forked child and returns what fn returned (or -1 if the child
// died); the second as an unprivileged user when running as root.
int in_child(const std::function<int()> &fn);
int in_unprivileged_child(const std::function<int()> &fn);
// Empty where in_unprivileged_child's user may search every folder above
// dir; otherwise the first that bars it (a TMPDIR that mktemp -d made, say).
std::string barred_to_others(const std::string &dir);
// In a test body: skips it where that user cannot reach dir.
#define ZV_SKIP_UNLESS_OTHERS_REACH(dir)                                                           \
	do {                                                                                       \
		std::string barred = fixtures::barred_to_others(dir);                              \
		if (!barred.empty())                                                               \
			GTEST_SKIP() << "an unprivileged user cannot reach " << (dir) << ": "      \
			             << barred << " is closed to others";                          \
	} while (0)
// Limits this process's address space to what it uses now and more bytes
// (for a child: the limit is the process's); false if it cannot tell or set.
bool limit_address_space(uint64_t more);

// Runs fn on a thread of its own, hands the thread to cancel (which cancels
// it, at once or once ready, or leaves that to fn), and tells whether the
// thread ended by a cancellation.
bool ends_cancelled(const std::function<void()> &fn, const std::function<void(pthread_t)> &cancel);

// SIGALRMs taken while an InterruptingTimer was installed.
extern std::atomic<int> interruptions;
// Waits until interruptions has passed since: at once where no
// InterruptingTimer is in force. For a peer, which never takes the signal.
void await_interruption(int since);

// A timer signal installed without SA_RESTART, so that a blocked read or
// write returns EINTR (or a partial count) each time it fires.
class InterruptingTimer {
      public:
	explicit InterruptingTimer(long usec);
	~InterruptingTimer();
	InterruptingTimer(const InterruptingTimer &) = delete;
	InterruptingTimer &operator=(const InterruptingTimer &) = delete;

      private:
	struct sigaction old_ = {};
};

// Runs fn on a thread that never takes SIGALRM, so the signal lands on the
// thread doing the transfer under test.
std::thread peer(std::function<void()> fn);

// A pseudo-terminal: its master end and its slave, held open by the test
// (without becoming its controlling terminal) so that what is typed waits
// for a reader, and the slave's name; master is -1 where none can be had.
struct Pty {
	int master = -1;
	int slave = -1;
	std::string name;
	struct termios modes = {};

	Pty();
	~Pty();
	Pty(const Pty &) = delete;
	Pty &operator=(const Pty &) = delete;

	// Types lines in, then the end-of-file character that ends a read.
	bool type(const std::string &lines) const;
};

// Sets the umask for one scope.
class Umask {
      public:
	explicit Umask(mode_t m) : old_(umask(m))
	{}
	~Umask()
	{
		umask(old_);
	}

      private:
	mode_t old_;
};

} // namespace fixtures
