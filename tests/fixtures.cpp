// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fixtures {

namespace {

// nobody, whom in_unprivileged_child becomes.
constexpr uid_t unprivileged = 65534;

} // namespace

TempDir::TempDir()
{
	const char *tmp = getenv("TMPDIR");
	// mkdtemp overwrites the six X's in place, so it needs this writable copy; a TMPDIR set but
	// empty counts as unset.
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv_test.XXXXXX";
	if (!mkdtemp(templ.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = templ;
}

TempDir::~TempDir()
{
	// FTW_DEPTH visits a folder's contents before the folder, which remove could not delete
	// otherwise, and FTW_PHYS keeps the walk from following symbolic links out of the tree.
	nftw(
	    path_.c_str(),
	    [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
	    FTW_DEPTH | FTW_PHYS);
}

SmallTmpfs::SmallTmpfs(const std::string &dir, size_t size) : at_(dir + "/mnt")
{
	if (geteuid() != 0) {
		why_ = "mounting a small tmpfs needs root";
		return;
	}
	std::string opt = "size=" + std::to_string(size);
	if (mkdir(at_.c_str(), 0755) != 0 ||
	    mount("zv-test", at_.c_str(), "tmpfs", 0, opt.c_str()) != 0)
		why_ = std::string("cannot mount a tmpfs here: ") + strerror(errno);
}

SmallTmpfs::~SmallTmpfs()
{
	// An empty why_ doubles as the record that the mount was made. MNT_DETACH lets the unmount go
	// through even while a file on it is still open.
	if (why_.empty())
		umount2(at_.c_str(), MNT_DETACH);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

std::string pattern(size_t size, unsigned seed)
{
	std::string s(size, '\0');
	unsigned x = seed;
	for (size_t i = 0; i < size; i++) {
		// The state wraps modulo 2^32, and the byte comes from bits 16 to 23 because the low bits
		// of such a generator repeat after short cycles. With seed 1 the first x is 1103527590,
		// whose shifted value 16838 gives the byte 0xC6. The same size and seed give the same
		// bytes.
		x = x * 1103515245u + 12345u;
		s[i] = static_cast<char>(x >> 16);
	}
	return s;
}

bool sparse_file(const std::string &path, off_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	// Extending by ftruncate writes no data, so the size can be far larger than the space the file
	// takes.
	int made = ftruncate(fd, size);
	close(fd);
	return made == 0;
}

uint64_t free_bytes(const std::string &path)
{
	struct statvfs sv = {};
	if (statvfs(path.c_str(), &sv) != 0)
		return 0;
	// f_bavail counts blocks of f_frsize bytes; the cast makes the product 64 bits wide.
	return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

uint64_t available_memory()
{
	FILE *f = fopen("/proc/meminfo", "re");
	if (!f)
		return UINT64_MAX;
	char line[256];
	// Shifted down here so that the shift back at the return cannot overflow: with no MemAvailable
	// line the result is 2^64 - 1024, still more than a test would ask for.
	uint64_t kib = UINT64_MAX >> 10;
	while (fgets(line, sizeof line, f))
		if (sscanf(line, "MemAvailable: %" SCNu64, &kib) == 1)
			break;
	fclose(f);
	return kib << 10;
}

namespace {

std::string gib(uint64_t bytes)
{
	char s[32];
	snprintf(s, sizeof s, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
	return s;
}

} // namespace

std::string shortage(const std::string &dir, uint64_t disk, uint64_t memory)
{
	std::string what;
	uint64_t has = free_bytes(dir);
	if (has < disk)
		what = "needs " + gib(disk) + " free under " + dir + ", has " + gib(has);
	has = available_memory();
	if (has < memory)
		what += (what.empty() ? "needs " : "; and ") + gib(memory) +
		        " of memory available (MemAvailable in /proc/meminfo), has " + gib(has);
	return what;
}

std::string line_keys(const std::string &text)
{
	std::string keys;
	for (size_t at = 0; at < text.size();) {
		// "Name:\tx\nPid:\t7\n" becomes "Name\nPid\n". A last line without a newline ends the loop
		// by moving at to the end of the text.
		size_t colon = text.find(':', at), end = text.find('\n', at);
		keys += text.substr(at, colon - at) + "\n";
		at = end == std::string::npos ? text.size() : end + 1;
	}
	return keys;
}

std::string drain_slowly(int fd)
{
	// Taken before the first read, so that a signal that fires while this read blocks already
	// counts.
	int since = interruptions;
	std::string got;
	char chunk[4096];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n <= 0)
			return got;
		// got is empty just for the first piece, so the wait happens once; the writer can
		// meanwhile fill the pipe and block.
		if (got.empty())
			await_interruption(since);
		got.append(chunk, static_cast<size_t>(n));
		usleep(20);
	}
}

int open_fds()
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		d = opendir("/dev/fd");
	if (!d)
		return open_fds_by_poll();
	int n = 0;
	// The count takes in ".", ".." and the descriptor of d itself, which cancel out when two
	// counts are compared.
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

int open_fds_by_poll()
{
	struct rlimit lim = {};
	rlim_t max = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
	// The cap bounds the vector where the limit is huge or infinite.
	if (max == RLIM_INFINITY || max > 65536)
		max = 65536;
	// poll marks a closed descriptor POLLNVAL, where fcntl on it would fail
	// (and be reported as bad use by valgrind).
	std::vector<pollfd> fds(static_cast<size_t>(max));
	for (size_t fd = 0; fd < fds.size(); fd++)
		fds[fd] = {static_cast<int>(fd), 0, 0};
	// No events are asked for and the timeout is 0, so poll returns at once; POLLNVAL is reported
	// all the same.
	if (poll(fds.data(), fds.size(), 0) < 0)
		return -1;
	int n = 0;
	for (const pollfd &p : fds)
		n += !(p.revents & POLLNVAL);
	return n;
}

pid_t wait_pid(pid_t pid, int *status, int options)
{
	pid_t r;
	while ((r = waitpid(pid, status, options)) < 0 && errno == EINTR) {
	}
	return r;
}

void child_exit(int code)
{
#ifdef SYS_close_range
	// One call closes everything from 3 up; where the kernel refuses it, the loop below covers
	// descriptors up to 1023. _exit skips the exit handlers and stdio buffers inherited from the
	// parent, which would otherwise run or be written twice.
	if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
		_exit(code);
#endif
	for (int fd = 3; fd < 1024; fd++)
		close(fd);
	_exit(code);
}

// The result travels as an exit status, so just its low 8 bits survive: fn returning 256 reads as
// 0, and -1 as 255.
int in_child(const std::function<int()> &fn)
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0)
		child_exit(fn());
	int status = 0;
	if (wait_pid(pid, &status) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

int in_unprivileged_child(const std::function<int()> &fn)
{
	return in_child([&] {
		// The groups and the gid must go before the uid, since setuid gives up the right to change
		// them. A failure shows as 255, so fn should not use that value for its own results.
		// Without root, fn runs as the current user.
		if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(unprivileged) != 0 ||
		                       setuid(unprivileged) != 0))
			return 255;
		return fn();
	});
}

Pty::Pty() : master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
{
	char pts[64];
	if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
	    ptsname_r(master, pts, sizeof pts) == 0) {
		name = pts;
		slave = open(pts, O_RDWR | O_NOCTTY | O_CLOEXEC);
	}
	// Any step that failed above leaves slave at -1, so this one test covers them all; what was
	// opened is then closed and both ends set to -1, which tells the destructor to close nothing.
	if (slave >= 0 && tcgetattr(slave, &modes) == 0)
		return;
	if (slave >= 0)
		close(slave);
	if (master >= 0)
		close(master);
	master = slave = -1;
}

Pty::~Pty()
{
	if (master >= 0) {
		close(slave);
		close(master);
	}
}

bool Pty::type(const std::string &lines) const
{
	// The character comes from the modes read at construction. After a complete line it makes the
	// next read return 0; after an unfinished one it just hands that part to the reader.
	std::string input = lines + static_cast<char>(modes.c_cc[VEOF]);
	return write(master, input.data(), input.size()) == static_cast<ssize_t>(input.size());
}

std::string barred_to_others(const std::string &dir)
{
	if (geteuid() != 0)
		return "";
	// Links are resolved first, so that the folders checked are those really passed through; if
	// that fails, dir is used as given.
	char *real = realpath(dir.c_str(), nullptr);
	std::string path = real ? real : dir;
	free(real);
	// Each folder above dir, from the root down.
	for (size_t end = 0; (end = path.find('/', end + 1)) != std::string::npos;) {
		// For "/tmp/a/b" this gives "/tmp" and then "/tmp/a"; the root and dir itself are not
		// checked.
		std::string up = path.substr(0, end);
		struct stat sb = {};
		if (stat(up.c_str(), &sb) != 0)
			return up;
		// Just one class of permission bits applies, as in the kernel: an owner is judged by the
		// owner's bit even where others may search.
		mode_t search = sb.st_uid == unprivileged   ? S_IXUSR
		                : sb.st_gid == unprivileged ? S_IXGRP
		                                            : S_IXOTH;
		if (!(sb.st_mode & search))
			return up;
	}
	return "";
}

bool limit_address_space(uint64_t more)
{
	std::ifstream status("/proc/self/status");
	uint64_t kib = 0;
	for (std::string line; std::getline(status, line);)
		if (sscanf(line.c_str(), "VmSize: %" SCNu64 " kB", &kib) == 1)
			break;
	// VmSize is in KiB: 20000 kB and 1048576 more give a limit of 21528576 bytes. The hard limit
	// drops too, so an unprivileged process cannot raise it again.
	struct rlimit lim = {static_cast<rlim_t>((kib << 10) + more),
	                     static_cast<rlim_t>((kib << 10) + more)};
	// kib is still 0 if no VmSize line was read, and then no limit is set.
	return kib && setrlimit(RLIMIT_AS, &lim) == 0;
}

bool ends_cancelled(const std::function<void()> &fn, const std::function<void(pthread_t)> &cancel)
{
	pthread_t t;
	auto run = [](void *f) -> void * {
		(*static_cast<const std::function<void()> *>(f))();
		return nullptr;
	};
	// The thread gets the address of the caller's fn, which stays valid because the join below
	// comes before the return. If no thread starts, cancel is not called.
	if (pthread_create(&t, nullptr, run, const_cast<std::function<void()> *>(&fn)) != 0)
		return false;
	cancel(t);
	void *result = nullptr;
	pthread_join(t, &result);
	return result == PTHREAD_CANCELED;
}

// Nothing here resets it, so a waiter compares it with a value it took earlier.
std::atomic<int> interruptions{0};

namespace {

std::atomic<bool> timer_on{false};

} // namespace

void await_interruption(int since)
{
	// Checking timer_on as well lets a waiter go once the timer is destroyed, even if no signal
	// came.
	while (timer_on && interruptions == since)
		usleep(1000);
}

InterruptingTimer::InterruptingTimer(long usec)
{
	// Under valgrind a signal costs more than the usual interval, and the
	// interrupted call would never finish; its run sets a longer one.
	if (const char *env = getenv("ZV_TEST_TIMER_USEC"))
		usec = atol(env);
	struct sigaction sa = {};
	sa.sa_handler = [](int) { interruptions++; };
	sigemptyset(&sa.sa_mask);
	// The handler goes in before the timer starts, as an early SIGALRM would otherwise end the
	// process.
	sigaction(SIGALRM, &sa, &old_);
	struct itimerval t = {};
	t.it_interval.tv_usec = usec;
	// it_value sets the first shot and it_interval the repeats. setitimer takes microseconds below
	// 1000000 here, and 0 would leave the timer off.
	t.it_value.tv_usec = usec;
	setitimer(ITIMER_REAL, &t, nullptr);
	timer_on = true;
}

InterruptingTimer::~InterruptingTimer()
{
	struct itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
	timer_on = false;
	// A signal still pending would meet the old disposition, by default the
	// end of the process; ignoring it first discards it.
	struct sigaction ign = {};
	ign.sa_handler = SIG_IGN;
	sigaction(SIGALRM, &ign, nullptr);
	sigaction(SIGALRM, &old_, nullptr);
}

std::thread peer(std::function<void()> fn)
{
	sigset_t alrm, old;
	sigemptyset(&alrm);
	sigaddset(&alrm, SIGALRM);
	// A new thread inherits its creator's mask, so blocking the signal before the thread exists
	// leaves no moment at which it could take one; the caller's own mask is put back afterwards.
	pthread_sigmask(SIG_BLOCK, &alrm, &old);
	std::thread t(std::move(fn));
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return t;
}

} // namespace fixtures
