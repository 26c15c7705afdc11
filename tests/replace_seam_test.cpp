// SPDX-License-Identifier: MIT
// Each step of a replace failing, the ways of naming the new file refused,
// and the directory swapped at the worst moment, where no real file can do
// it on demand. This executable is linked with --wrap for openat, openat64
// (its name under large-file support on 32-bit systems), write, fsync,
// syncfs, sync_file_range, fchmod, fchown, linkat, renameat, unlinkat, close,
// fstatfs (and fstatfs64), the looks at a file (fstat, fstatat and their 64
// names), the reads of an attribute (fgetxattr, getxattr, lgetxattr),
// fsetxattr and syscall (for renameat2 and getxattrat), so the library's
// calls land in the __wrap_ functions below. Each passes through unless a
// test has armed it.
//
// By the replace's concerns (src/replace/; replacedata_test.cpp and
// replace_stream_test.cpp hold their cases on real files):
//  target.cpp, the name resolved: DirectorySwappedMidway,
//    UnknownFileSystemOfALink.
//  access.cpp, the old file's access: KeepsAccessByTheCallsItNeeds,
//    OldFileSwapped*, OldFileChanged*, OldFileChangingAtEveryRead, AclFaults,
//    AclRead.*.
//  newfile.cpp, the new file: NewTarget, InterruptedCreateLeavesNoName,
//    LinkWay.*, RefusalMemory.* (with refusals.cpp).
//  commit.cpp, the commit: EachStep, SyncedBeforeItsName,
//    ExclusiveCommitByLink, InterruptedUnlinkLeavesNoName,
//    FailedCloseFailsTheCommit, NoSyncWaitsForTheWriteOut,
//    SetIdBitsGivenAtTheCommit.
//  api.cpp and process.cpp, the exported functions and forks:
//    WriteThatMovesNothing, NoWriteAfterAFailedOne, AbortKeepsErrno*,
//    ForkedChildLeavesTheFileToTheParent.
//  DumpCancel.* is zv_dumpdata's (src/dumpdata.cpp).
#include "fixtures.h"
#include "replace_fixtures.h"
#include "xattr_at.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using fixtures::acl_of;
using fixtures::acl_with_group;
using fixtures::entries;
using fixtures::mode_of;
using fixtures::pattern;
using fixtures::read_file;
using fixtures::write_file;
using Names = std::vector<std::string>;

namespace {

// How the system lets the new file be made and named.
enum class Route {
	proc,       // O_TMPFILE, linked through /proc
	empty_path, // no /proc: linked by AT_EMPTY_PATH
	no_link,    // neither: written again under a name of its own
	no_tmpfile, // a file system without O_TMPFILE (EOPNOTSUPP)
	old_kernel, // a kernel that sees a directory opened for writing (EISDIR)
};

// A group other than the caller's that a file of its own may be given, or
// the caller's where there is none.
gid_t other_group()
{
	gid_t mine = getegid();
	if (geteuid() == 0)
		return mine == 1 ? 2 : 1;
	gid_t groups[64];
	int n = getgroups(64, groups);
	for (int i = 0; i < n; i++)
		if (groups[i] != mine)
			return groups[i];
	return mine;
}

bool named(Route r)
{
	return r == Route::no_link || r == Route::no_tmpfile || r == Route::old_kernel;
}

// How the looks at the old file show its change time.
enum class Ctime {
	real,
	frozen,      // the first look's: a file system keeping whole seconds, all in one
	same_second, // the first look's seconds, the kernel's nanoseconds
};

// The armed fault: after `skip` calls of `call` pass, the next `times` fail
// with err. Writes that pass move at most `partial` bytes when it is set.
// before runs once, just before the first call of `call` passes through.
struct Seam {
	bool armed = false;
	Route route = Route::proc;
	std::string call;
	int err = 0;
	int skip = 0;
	int times = 0;
	size_t partial = 0;
	int seen = 0;
	std::function<void()> before;
	std::string before_call;
	// The temporary files created by name, with the mode asked for.
	std::vector<std::pair<std::string, mode_t>> created;
	// The flags of every open, and the mode of every create.
	std::vector<int> opens;
	std::vector<mode_t> create_modes;
	int empty_path_links = 0;
	// The calls that passed to the wrappers while armed.
	int fchowns = 0;
	int fchmods = 0;
	// The links asked for by each way, whether or not they worked.
	int proc_tries = 0;
	int empty_path_tries = 0;
	// Set, getxattrat fails with it; the calls made of it, failed or not.
	int acl_at_err = 0;
	int acl_at_tries = 0;
	// Writes that move no byte, before any armed fault of theirs.
	int stalls = 0;
	// Unlinks that fail with EINTR, removing nothing.
	int interrupted_unlinks = 0;
	// The flags of every sync_file_range; the fsyncs asked for.
	std::vector<unsigned> ranges;
	int fsyncs = 0;
	// The change time shown of the first regular file looked at (the old
	// file), and that look's.
	Ctime ctime = Ctime::real;
	bool looked = false;
	dev_t looked_dev = 0;
	ino_t looked_ino = 0;
	struct timespec first_ctime = {};

	template <typename Stat>
	void shown(Stat *sb)
	{
		if (!armed || ctime == Ctime::real || !S_ISREG(sb->st_mode))
			return;
		if (!looked) {
			looked = true;
			looked_dev = sb->st_dev;
			looked_ino = sb->st_ino;
			first_ctime = sb->st_ctim;
			return;
		}
		if (sb->st_dev != looked_dev || sb->st_ino != looked_ino)
			return;
		sb->st_ctim.tv_sec = first_ctime.tv_sec;
		if (ctime == Ctime::frozen)
			sb->st_ctim.tv_nsec = first_ctime.tv_nsec;
	}

	// Runs before if it waits for the moment name.
	void reached(const char *name)
	{
		if (armed && before && before_call == name) {
			auto f = std::move(before);
			before = nullptr;
			f();
		}
	}

	bool fails(const char *name)
	{
		reached(name);
		if (!armed || call != name || seen++ < skip || times == 0)
			return false;
		times--;
		return true;
	}
} seam;

// Set, the next write that passes leaves a cancel pending on its thread.
bool cancel_after_write = false;

bool is_tmpfile(int flags)
{
#ifdef O_TMPFILE
	return (flags & O_TMPFILE) == O_TMPFILE;
#else
	(void)flags;
	return false;
#endif
}

// True if no catchable signal could interrupt the calling thread now.
bool signals_blocked()
{
	sigset_t set;
	pthread_sigmask(SIG_BLOCK, nullptr, &set);
	return sigismember(&set, SIGALRM) && sigismember(&set, SIGINT) &&
	       sigismember(&set, SIGUSR1);
}

template <typename Real>
int faulty_open(int dirfd, const char *path, int flags, mode_t mode, Real real)
{
	bool unnamed = is_tmpfile(flags);
	if (!seam.armed)
		return real(dirfd, path, flags, mode);
	seam.opens.push_back(flags);
	if (unnamed && (seam.route == Route::no_tmpfile || seam.route == Route::old_kernel)) {
		errno = seam.route == Route::no_tmpfile ? EOPNOTSUPP : EISDIR;
		return -1;
	}
	if (unnamed || flags & O_CREAT)
		seam.create_modes.push_back(mode);
	// "old" is the open of the old file, the one that does not follow a link.
	const char *call = unnamed              ? "tmpfile"
	                   : flags & O_EXCL     ? "excl"
	                   : flags & O_NOFOLLOW ? "old"
	                                        : "open";
	if (seam.fails(call)) {
		// A create that a signal interrupts may have made its name (FUSE,
		// NFS); with the signals blocked, none can.
		if (seam.err != EINTR || !signals_blocked()) {
			if (seam.err == EINTR)
				close(real(dirfd, path, flags, mode));
			errno = seam.err;
			return -1;
		}
	}
	int fd = real(dirfd, path, flags, mode);
	if (fd >= 0 && flags & O_EXCL)
		seam.created.emplace_back(path, mode);
	return fd;
}

mode_t mode_arg(int flags, va_list ap)
{
	return flags & O_CREAT || is_tmpfile(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// A look at a file: reached is the moment before it, and the change time
// shown is the seam's.
template <typename Stat, typename Look>
int looked_at(const char *moment, Stat *sb, Look look)
{
	seam.reached(moment);
	int r = look();
	if (r == 0)
		seam.shown(sb);
	return r;
}

// Fails with the armed errno if the call named is armed; else -2.
int armed_result(const char *name)
{
	if (!seam.fails(name))
		return -2;
	errno = seam.err;
	return -1;
}

} // namespace

extern "C" {
int __real_openat(int, const char *, int, ...);
// glibc's name under large-file support; musl (1.2.4 on) links none.
#ifdef __GLIBC__
int __real_openat64(int, const char *, int, ...);
#endif
ssize_t __real_write(int, const void *, size_t);
int __real_fsync(int);
int __real_sync_file_range(int, off_t, off_t, unsigned);
int __real_syncfs(int);
int __real_fchmod(int, mode_t);
int __real_fchown(int, uid_t, gid_t);
int __real_linkat(int, const char *, int, const char *, int);
int __real_renameat(int, const char *, int, const char *);
int __real_unlinkat(int, const char *, int);
int __real_close(int);
int __real_fstatfs(int, struct statfs *);
#ifdef __GLIBC__
// Its buffer type is named only under large-file support.
int __real_fstatfs64(int, void *);
#endif
int __real_fstat(int, struct stat *);
int __real_fstatat(int, const char *, struct stat *, int);
#ifdef __GLIBC__
int __real_fstat64(int, struct stat64 *);
int __real_fstatat64(int, const char *, struct stat64 *, int);
#endif
ssize_t __real_fgetxattr(int, const char *, void *, size_t);
ssize_t __real_getxattr(const char *, const char *, void *, size_t);
ssize_t __real_lgetxattr(const char *, const char *, void *, size_t);
int __real_fsetxattr(int, const char *, const void *, size_t, int);
long __real_syscall(long, ...);

int __wrap_openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return faulty_open(dirfd, path, flags, mode, __real_openat);
}

#ifdef __GLIBC__
int __wrap_openat64(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return faulty_open(dirfd, path, flags, mode, __real_openat64);
}
#endif

ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
	if (seam.armed && seam.stalls > 0) {
		seam.stalls--;
		return 0;
	}
	if (armed_result("write") == -1)
		return -1;
	if (seam.armed && seam.partial)
		count = std::min(count, seam.partial);
	ssize_t n = __real_write(fd, buf, count);
	if (cancel_after_write) {
		cancel_after_write = false;
		pthread_cancel(pthread_self());
	}
	return n;
}

// "sync" is any sync, a file's or a file system's.
int __wrap_fsync(int fd)
{
	seam.fsyncs += seam.armed;
	int r = armed_result("fsync");
	if (r == -2)
		r = armed_result("sync");
	return r == -2 ? __real_fsync(fd) : r;
}

int __wrap_syncfs(int fd)
{
	int r = armed_result("sync");
	return r == -2 ? __real_syncfs(fd) : r;
}

int __wrap_sync_file_range(int fd, off_t at, off_t len, unsigned flags)
{
	if (seam.armed)
		seam.ranges.push_back(flags);
	int r = armed_result("sync_file_range");
	return r == -2 ? __real_sync_file_range(fd, at, len, flags) : r;
}

int __wrap_fchmod(int fd, mode_t mode)
{
	int r = armed_result("fchmod");
	seam.fchmods += seam.armed && r == -2;
	return r == -2 ? __real_fchmod(fd, mode) : r;
}

int __wrap_fchown(int fd, uid_t uid, gid_t gid)
{
	int r = armed_result("fchown");
	seam.fchowns += seam.armed && r == -2;
	return r == -2 ? __real_fchown(fd, uid, gid) : r;
}

// Without /proc the path through it is missing; a kernel that lets only
// privileged processes link a descriptor says ENOENT to AT_EMPTY_PATH.
int __wrap_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
	int r = armed_result("linkat");
	if (r != -2)
		return r;
	bool by_proc = strncmp(oldpath, "/proc/", 6) == 0;
	if (seam.armed) {
		seam.proc_tries += by_proc;
		seam.empty_path_tries += (flags & AT_EMPTY_PATH) != 0;
	}
	if (seam.armed && seam.route != Route::proc && by_proc) {
		errno = ENOENT;
		return -1;
	}
	if (seam.armed && flags & AT_EMPTY_PATH) {
		if (seam.route != Route::empty_path) {
			errno = ENOENT;
			return -1;
		}
		seam.empty_path_links++;
	}
	return __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

int __wrap_renameat(int olddirfd, const char *from, int newdirfd, const char *to)
{
	int r = armed_result("renameat");
	return r == -2 ? __real_renameat(olddirfd, from, newdirfd, to) : r;
}

int __wrap_unlinkat(int dirfd, const char *path, int flags)
{
	if (seam.armed && seam.interrupted_unlinks > 0) {
		seam.interrupted_unlinks--;
		errno = EINTR;
		return -1;
	}
	return __real_unlinkat(dirfd, path, flags);
}

// "close" is any close, "new file close" that of a named file open for
// writing: the new file's once it is linked in. A close may report a
// failure once it has released the descriptor, as NFS's does.
int __wrap_close(int fd)
{
	struct stat sb = {};
	bool new_file = seam.armed && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR &&
	                fstat(fd, &sb) == 0 && sb.st_nlink > 0;
	int r = __real_close(fd);
	if (r == 0 &&
	    (armed_result("close") == -1 || (new_file && armed_result("new file close") == -1)))
		return -1;
	return r;
}

int __wrap_fstatfs(int fd, struct statfs *buf)
{
	int r = armed_result("fstatfs");
	return r == -2 ? __real_fstatfs(fd, buf) : r;
}

#ifdef __GLIBC__
int __wrap_fstatfs64(int fd, void *buf)
{
	int r = armed_result("fstatfs");
	return r == -2 ? __real_fstatfs64(fd, buf) : r;
}
#endif

int __wrap_fstat(int fd, struct stat *sb)
{
	return looked_at("fstat", sb, [&] { return __real_fstat(fd, sb); });
}

int __wrap_fstatat(int dirfd, const char *path, struct stat *sb, int flags)
{
	return looked_at("fstatat", sb, [&] { return __real_fstatat(dirfd, path, sb, flags); });
}

#ifdef __GLIBC__
int __wrap_fstat64(int fd, struct stat64 *sb)
{
	return looked_at("fstat", sb, [&] { return __real_fstat64(fd, sb); });
}

int __wrap_fstatat64(int dirfd, const char *path, struct stat64 *sb, int flags)
{
	return looked_at("fstatat", sb, [&] { return __real_fstatat64(dirfd, path, sb, flags); });
}
#endif

// Every way of reading an attribute is one call, "getxattr", to the seam.
ssize_t __wrap_fgetxattr(int fd, const char *name, void *value, size_t size)
{
	ssize_t r = armed_result("getxattr");
	return r == -2 ? __real_fgetxattr(fd, name, value, size) : r;
}

ssize_t __wrap_getxattr(const char *path, const char *name, void *value, size_t size)
{
	ssize_t r = armed_result("getxattr");
	return r == -2 ? __real_getxattr(path, name, value, size) : r;
}

ssize_t __wrap_lgetxattr(const char *path, const char *name, void *value, size_t size)
{
	ssize_t r = armed_result("getxattr");
	return r == -2 ? __real_lgetxattr(path, name, value, size) : r;
}

int __wrap_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
	int r = armed_result("fsetxattr");
	return r == -2 ? __real_fsetxattr(fd, name, value, size, flags) : r;
}

// The rename that replaces nothing is asked for by its number; the six
// arguments any system call takes pass on.
long __wrap_syscall(long number, ...)
{
	// Only the arguments passed are read: five for renameat2 and statx, six
	// for getxattrat.
	va_list ap;
	va_start(ap, number);
	long a[6] = {};
	for (int i = 0; i < (number == zv::getxattrat_call ? 6 : 5); i++)
		a[i] = va_arg(ap, long);
	va_end(ap);
#ifdef SYS_renameat2
	if (number == SYS_renameat2 && armed_result("renameat2") == -1)
		return -1;
#endif
	if (number == zv::getxattrat_call && seam.armed) {
		seam.acl_at_tries++;
		if (seam.acl_at_err) {
			errno = seam.acl_at_err;
			return -1;
		}
		if (armed_result("getxattr") == -1)
			return -1;
		long r = __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
		seam.reached("getxattrat done");
		return r;
	}
	return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
}

namespace {

struct Row {
	const char *name;
	const char *call; // "create" is whichever open makes the temporary file
	int err;
	int skip;
	int times;
	size_t partial;
	int result; // 0: the replace went through despite the fault
	bool replaced;
};

constexpr int every = 1000;

// What each step's failure returns, and what stays of the old file.
const Row rows[] = {
    {"creating the temporary file", "create", EMFILE, 0, 1, 0, EMFILE, false},
    {"no room for the temporary file", "create", EDQUOT, 0, 1, 0, EDQUOT, false},
    {"write fails at once", "write", EIO, 0, 1, 0, EIO, false},
    {"short writes, then no space", "write", ENOSPC, 3, 1, 1000, ENOSPC, false},
    {"interrupted writes are continued", "write", EINTR, 1, 3, 1000, 0, true},
    {"syncing the file", "fsync", EIO, 0, 1, 0, EIO, false},
    {"an interrupted sync is retried", "fsync", EINTR, 0, 3, 0, 0, true},
    {"setting the mode", "fchmod", EPERM, 0, 1, 0, EPERM, false},
    {"an interrupted fchmod is retried", "fchmod", EINTR, 0, 2, 0, 0, true},
    {"an interrupted fchown is retried", "fchown", EINTR, 0, 2, 0, 0, true},
    {"the directory's open is retried", "open", EINTR, 0, 2, 0, 0, true},
    {"the old file's open is retried", "old", EINTR, 0, 2, 0, 0, true},
    {"the old file's open fails", "old", EMFILE, 0, 1, 0, EMFILE, false},
    // Unreadable to the caller, it is looked at by a path descriptor.
    {"the old file may not be read", "old", EACCES, 0, 1, 0, 0, true},
    {"the rename", "renameat", EXDEV, 0, 1, 0, EXDEV, false},
    {"an interrupted rename is retried", "renameat", EINTR, 0, 2, 0, 0, true},
    {"an interrupted open is retried", "create", EINTR, 0, 3, 0, 0, true},
    // The new contents are in place once the rename is done.
    {"syncing the directory", "fsync", EIO, 1, 1, 0, EIO, true},
};
const Row unnamed_rows[] = {
    {"linking the file in", "linkat", ENOSPC, 0, 1, 0, ENOSPC, false},
    {"an interrupted link is retried", "linkat", EINTR, 0, 2, 0, 0, true},
    {"a name taken is tried again", "linkat", EEXIST, 0, 3, 0, 0, true},
    {"every name taken", "linkat", EEXIST, 0, every, 0, EEXIST, false},
};
const Row named_rows[] = {
    {"a name taken is tried again", "excl", EEXIST, 0, 3, 0, 0, true},
    {"every name taken", "excl", EEXIST, 0, every, 0, EEXIST, false},
};

// Saves path on a file system without O_TMPFILE whose named create fails
// with err (0: none fails); tells whether the save asked for the unnamed
// file. A failed create makes the library forget the refusal, which the
// seam made up for a file system that has the file: no test after it in
// the process takes it for true.
bool saved_asking_unnamed(const std::string &path, int err)
{
	seam = Seam{};
	seam.route = Route::no_tmpfile;
	seam.call = "excl";
	seam.err = err;
	seam.times = err ? 1 : 0;
	seam.armed = true;
	EXPECT_EQ(zv_replacedata(path.c_str(), "x", 1, 0), err);
	bool asked = std::any_of(seam.opens.begin(), seam.opens.end(), is_tmpfile);
	seam = Seam{};
	return asked;
}

class ReplaceFaults : public fixtures::DescriptorsChecked<::testing::TestWithParam<Route>> {
      protected:
	// Without unnamed temporary files (no O_TMPFILE in the build, or a file
	// system that refuses them) only the routes that never make one apply.
	// A route that names the unnamed file needs the way it names it: /proc,
	// or AT_EMPTY_PATH, which Linux before 6.10 allows only the privileged.
	void SetUp() override
	{
		Route r = GetParam();
		const std::string &dir = dir_.path();
		if (r == Route::no_tmpfile || r == Route::old_kernel)
			return;
		if (!fixtures::tmpfile_opens(dir))
			GTEST_SKIP() << "no unnamed temporary files here (O_TMPFILE)";
		if (r == Route::proc && !fixtures::proc_links(dir))
			GTEST_SKIP() << "no /proc link to a descriptor here";
		if (r == Route::empty_path && !fixtures::empty_path_links(dir))
			GTEST_SKIP() << "AT_EMPTY_PATH needs privilege on this kernel";
	}

	void TearDown() override
	{
		seam = Seam{};
		if (GetParam() == Route::no_tmpfile)
			saved_asking_unnamed(path_, ENOSPC);
		DescriptorsChecked::TearDown();
	}

	void arm(const char *call = "", int err = 0)
	{
		seam = Seam{};
		seam.route = GetParam();
		seam.call = strcmp(call, "create") ? call : named(GetParam()) ? "excl" : "tmpfile";
		seam.err = err;
		// The old file is opened only where its ACL cannot be read by name.
		if (seam.call == "old")
			seam.acl_at_err = EPERM;
		seam.armed = true;
	}

	// What every replace shows of its route: a named temporary file is
	// hidden beside the target and created with the mode given; every
	// descriptor is close-on-exec.
	void check_route(const std::string &base, mode_t mode, bool went_through)
	{
		for (const auto &c : seam.created) {
			EXPECT_TRUE(fixtures::temp_name_of(base.substr(0, 200), c.first))
			    << c.first;
			EXPECT_EQ(c.second, mode);
		}
		for (int flags : seam.opens)
			EXPECT_TRUE(flags & O_CLOEXEC) << "an open without O_CLOEXEC";
		if (!named(GetParam())) {
			EXPECT_TRUE(seam.created.empty()) << "the unnamed file was not linked";
		} else if (went_through) {
			EXPECT_FALSE(seam.created.empty());
		}
		if (GetParam() == Route::empty_path && went_through) {
			EXPECT_EQ(seam.empty_path_links, 1);
		}
	}

	// Arms the route and opens a replace of path_ with mode, the new bytes
	// written where write is set; null where that fails.
	zv_replace *armed_replace(mode_t mode, bool write)
	{
		arm();
		zv_replace *r = nullptr;
		int err = zv_replaceopen(path_.c_str(), 0, mode, &r);
		if (!err && write)
			err = zv_replacewrite(r, new_.data(), new_.size());
		EXPECT_EQ(err, 0) << strerror(err);
		if (err)
			zv_replaceabort(r);
		return err ? nullptr : r;
	}

	// Each step is taken: the new file has neither the old one's group nor,
	// under this umask, its mode.
	void run(const Row &row)
	{
		SCOPED_TRACE(row.name);
		fixtures::Umask m(077);
		write_file(path_, old_);
		ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
		ASSERT_EQ(chown(path_.c_str(), static_cast<uid_t>(-1), other_group()), 0);
		arm(row.call, row.err);
		seam.skip = row.skip;
		seam.times = row.times;
		seam.partial = row.partial;
		int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
		seam.armed = false;
		EXPECT_EQ(err, row.result) << strerror(err);
		EXPECT_TRUE(read_file(path_) == (row.replaced ? new_ : old_)) << "the wrong bytes";
		EXPECT_EQ(mode_of(path_), 0604u);
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
		EXPECT_FALSE(signals_blocked()) << "the signal mask was not restored";
		check_route("f", 0600, row.replaced);
	}

	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
	std::string old_ = pattern(5000, 3);
	std::string new_ = pattern(8000, 4);
};

TEST_P(ReplaceFaults, EachStep)
{
	for (const Row &row : rows)
		run(row);
	if (named(GetParam()))
		for (const Row &row : named_rows)
			run(row);
	else
		for (const Row &row : unnamed_rows)
			run(row);
}

// The new file is given only the owner, group and mode it lacks: an
// unnamed one is made with the old file's permission bits less the umask,
// a named one with 0600.
TEST_P(ReplaceFaults, KeepsAccessByTheCallsItNeeds)
{
	fixtures::Umask m(022);
	gid_t other = other_group();
	const struct {
		mode_t mode;
		bool other_group;
	} cases[] = {{0644, false}, {0600, false}, {0664, false}, {04755, false}, {0644, true}};
	for (const auto &c : cases) {
		if (c.other_group && other == getegid())
			continue;
		SCOPED_TRACE(::testing::Message()
		             << std::oct << c.mode << (c.other_group ? " other group" : ""));
		write_file(path_, old_);
		// The group first: its change clears set-user-ID.
		gid_t group = c.other_group ? other : getegid();
		ASSERT_EQ(chown(path_.c_str(), static_cast<uid_t>(-1), group), 0);
		ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
		arm();
		int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
		Seam seen = seam;
		seam = Seam{};
		EXPECT_EQ(err, 0) << strerror(err);
		// Where the unnamed file cannot be linked, a named copy of it is
		// given the old access again.
		std::vector<mode_t> made;
		if (GetParam() == Route::proc || GetParam() == Route::empty_path ||
		    GetParam() == Route::no_link)
			made.push_back(c.mode & 0777 & ~mode_t{022});
		if (named(GetParam()))
			made.push_back(0600);
		int fchmods = 0;
		for (mode_t at : made)
			fchmods += c.other_group || at != c.mode;
		EXPECT_EQ(seen.fchowns, c.other_group ? static_cast<int>(made.size()) : 0);
		EXPECT_EQ(seen.fchmods, fchmods);
		struct stat sb = {};
		ASSERT_EQ(stat(path_.c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, c.mode) << std::oct << sb.st_mode;
		EXPECT_EQ(sb.st_gid, group);
		EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
	}
}

// A new target, under a short name and one past the 200 bytes a temporary
// name keeps of it, gets 0640 less the umask on every route.
TEST_P(ReplaceFaults, NewTarget)
{
	fixtures::Umask m(027);
	for (const std::string &base : {std::string("f"), std::string(250, 'n')}) {
		SCOPED_TRACE(base.size());
		std::string path = dir_ / base;
		unlink(path.c_str());
		arm();
		EXPECT_EQ(zv_replacedata(path.c_str(), new_.data(), new_.size(), 0), 0);
		seam.armed = false;
		EXPECT_TRUE(read_file(path) == new_) << "the wrong bytes";
		EXPECT_EQ(mode_of(path), 0640u & ~027u);
		EXPECT_EQ(entries(dir_.path()), Names{base});
		check_route(base, 0640, true);
		unlink(path.c_str());
	}
}

// A create interrupted after it made its name would leave that name: the
// replace blocks the signals that could interrupt it.
TEST_P(ReplaceFaults, InterruptedCreateLeavesNoName)
{
	if (!named(GetParam()))
		GTEST_SKIP() << "only a named temporary file is created by name";
	write_file(path_, old_);
	arm("excl", EINTR);
	seam.times = 1;
	EXPECT_EQ(zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0), 0);
	seam.armed = false;
	EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
	EXPECT_FALSE(signals_blocked()) << "the signal mask was not restored";
}

// The directory on the path is swapped for a link to another just before
// the new file is named, or renamed over the target: the replace lands in
// the directory it resolved, and the other is untouched.
TEST_P(ReplaceFaults, DirectorySwappedMidway)
{
	Route r = GetParam();
	bool tmpfile = r != Route::no_tmpfile && r != Route::old_kernel;
	for (const char *when : {"tmpfile", "linkat", "excl", "renameat", "fsync"}) {
		bool unnamed_step = strcmp(when, "tmpfile") == 0 || strcmp(when, "linkat") == 0;
		if ((unnamed_step && !tmpfile) || (strcmp(when, "excl") == 0 && !named(r)))
			continue;
		SCOPED_TRACE(when);
		fixtures::TempDir top;
		std::string d = top / "d", other = top / "other", moved = top / "moved";
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
		write_file(d + "/f", old_);
		write_file(other + "/f", "the other file");
		ASSERT_EQ(chmod((other + "/f").c_str(), 0600), 0);
		arm();
		seam.before_call = when;
		bool swapped = false;
		seam.before = [&] {
			swapped = rename(d.c_str(), moved.c_str()) == 0 &&
			          symlink("other", d.c_str()) == 0;
		};
		EXPECT_EQ(zv_replacedata((d + "/f").c_str(), new_.data(), new_.size(), 0), 0);
		seam.armed = false;
		EXPECT_TRUE(swapped) << "the swap did not happen";
		EXPECT_EQ(read_file(other + "/f"), "the other file");
		EXPECT_EQ(mode_of(other + "/f"), 0600u);
		EXPECT_EQ(entries(other), Names{"f"});
		EXPECT_TRUE(read_file(moved + "/f") == new_) << "the wrong bytes";
		EXPECT_EQ(entries(moved), Names{"f"});
	}
}

// The old file is swapped for another (another mode, an ACL) while the
// replace reads its access, by name or from an open of it: the new file has
// one file's mode and ACL, never a mix; a FIFO swapped in before the old
// file is opened, or after its ACL was read by name, is refused, as if it
// had been there from the start.
TEST_P(ReplaceFaults, OldFileSwappedWhileItsAccessIsRead)
{
	const std::string acl = acl_with_group(4);
	const struct {
		const char *when;
		bool fifo;
		int err;
		bool by_name;
	} swaps[] = {
	    {"getxattr", false, 0, true},
	    {"getxattrat done", false, 0, true},
	    {"getxattrat done", true, EINVAL, true},
	    {"getxattr", false, 0, false},
	    {"old", false, 0, false},
	    {"old", true, EINVAL, false},
	};
	for (const auto &swap : swaps) {
		if (swap.by_name && !fixtures::acl_read_by_name())
			continue;
		SCOPED_TRACE(::testing::Message() << swap.when << (swap.fifo ? " FIFO" : "")
		                                  << (swap.by_name ? " by name" : ""));
		std::string other = dir_ / "g";
		write_file(path_, old_);
		ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
		if (swap.fifo) {
			ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
		} else {
			write_file(other, "the other file");
			ASSERT_EQ(chmod(other.c_str(), 0660), 0);
			if (setxattr(other.c_str(), "system.posix_acl_access", acl.data(),
			             acl.size(), 0) != 0)
				GTEST_SKIP() << "no ACLs here: " << strerror(errno);
		}
		arm();
		if (!swap.by_name)
			seam.acl_at_err = EPERM;
		seam.before_call = swap.when;
		bool swapped = false;
		seam.before = [&] { swapped = rename(other.c_str(), path_.c_str()) == 0; };
		int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
		seam.armed = false;
		EXPECT_TRUE(swapped) << "the swap did not happen";
		EXPECT_EQ(err, swap.err) << strerror(err);
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
		if (swap.fifo) {
			struct stat sb = {};
			EXPECT_EQ(lstat(path_.c_str(), &sb), 0);
			EXPECT_TRUE(S_ISFIFO(sb.st_mode)) << "the FIFO was replaced";
		} else {
			EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
			bool has_acl = acl_of(path_) == acl;
			EXPECT_EQ(mode_of(path_), has_acl ? 0660u : 0604u) << "a mix of two files";
			EXPECT_TRUE(has_acl || acl_of(path_).empty()) << "another ACL";
		}
		unlink(path_.c_str());
	}
}

// Runs each step's action at its moment, in turn: a step waits for its
// moment only once the one before it has run.
using Steps = std::vector<std::pair<const char *, std::function<void()>>>;

void run_steps(const std::shared_ptr<const Steps> &steps, size_t at = 0)
{
	if (at == steps->size())
		return;
	seam.before_call = (*steps)[at].first;
	seam.before = [steps, at] {
		(*steps)[at].second();
		run_steps(steps, at + 1);
	};
}

// The access of the old file as a test sets it: its group (the caller's
// or another) and an ACL whose group entry has these rights (mask rw-,
// mode 0660), or none at all (mode 0640).
struct Access {
	bool other_group;
	int group_rights; // -1: no ACL
};

gid_t group_of(const Access &a)
{
	return a.other_group ? other_group() : getegid();
}

std::string acl_for(const Access &a)
{
	return a.group_rights < 0 ? std::string()
	                          : acl_with_group(static_cast<unsigned char>(a.group_rights));
}

// Gives path access a, its group first, or with acl_first its ACL first: of
// the two orders, the one that never shows the other group the ACL meant
// for this one.
bool give(const std::string &path, const Access &a, bool acl_first = false)
{
	auto group = [&] { return chown(path.c_str(), static_cast<uid_t>(-1), group_of(a)) == 0; };
	auto acl = [&] {
		std::string value = acl_for(a);
		if (value.empty())
			return (removexattr(path.c_str(), "system.posix_acl_access") == 0 ||
			        errno == ENODATA) &&
			       chmod(path.c_str(), 0640) == 0;
		return setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(),
		                0) == 0;
	};
	return acl_first ? acl() && group() : group() && acl();
}

// Whether a change of the file at path, made after a look at it, moves the
// ctime that fstat, the library's look at an open file, shows within a
// second: on Linux from 6.13 (which times such a change to the nanosecond
// where earlier kernels took the clock's last tick) and where fstat shows
// nanoseconds at all.
bool nanoseconds_move(const std::string &path)
{
	if (!fixtures::linux_at_least(6, 13))
		return false;
	struct stat before = {}, after = {};
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	bool moved = fd >= 0 && fstat(fd, &before) == 0 &&
	             fchmod(fd, before.st_mode & 07777) == 0 && fstat(fd, &after) == 0 &&
	             after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
	if (fd >= 0)
		close(fd);
	return moved;
}

// The old file's group and ACL are changed while the replace reads them (a
// chgrp, then a setfacl), or changed and changed back, or its name is
// swapped for a link and back; its change time shown as the kernel keeps
// it, unmoved (a file system keeping whole seconds), or with only its
// nanoseconds moved. Or getxattrat refuses to read the ACL, which the open
// then reads. The new file has the access of one state of the old file,
// the last one read, never one state's group with another's ACL.
TEST_P(ReplaceFaults, OldFileChangedWhileItsAccessIsRead)
{
	if (other_group() == getegid())
		GTEST_SKIP() << "no other group to give the file";
	const Access none{false, 0}, own_rw{false, 6}, other_rw{true, 6}, other_none{true, 0},
	    own_r{false, 4}, no_acl{false, -1};
	const struct {
		const char *name;
		int acl_at_err; // set: the old file's ACL is read from an open of it
		Ctime ctime;
		// The moments, each before that call: one passed first, the change
		// and the change back; or none.
		const char *wait, *change, *back;
		bool link; // the change swaps the name for a link to a file of own_rw
		Access before, after;
	} changes[] = {
	    {"opened, changed before its ACL is read", EPERM, Ctime::real, nullptr, "getxattr",
	     nullptr, false, none, other_rw},
	    {"opened, changed before it is opened", EPERM, Ctime::real, nullptr, "old", nullptr,
	     false, none, other_rw},
	    {"opened, changed and back around its ACL's read within a second", EPERM,
	     Ctime::same_second, nullptr, "getxattr", "fstat", false, none, other_rw},
	    {"by name, changed after its ACL is read, its ctime unmoved", 0, Ctime::frozen,
	     "getxattr", "fstatat", nullptr, false, own_rw, other_none},
	    {"by name, changed and back around its ACL's read within a second", 0,
	     Ctime::same_second, nullptr, "getxattr", "fstatat", false, none, other_rw},
	    {"by name, swapped for a link and back, its ctime unmoved", 0, Ctime::frozen, nullptr,
	     "getxattr", "fstatat", true, no_acl, no_acl},
	    {"by name refused (EACCES)", EACCES, Ctime::real, nullptr, nullptr, nullptr, false,
	     own_r, own_r},
	    {"by name failed (EIO)", EIO, Ctime::real, nullptr, nullptr, nullptr, false, own_r,
	     own_r},
	};
	for (const auto &row : changes) {
		if (!row.acl_at_err && !fixtures::acl_read_by_name())
			continue;
		SCOPED_TRACE(row.name);
		std::string keep = dir_ / "kept", wide = dir_ / "wide";
		write_file(path_, old_);
		if (!give(path_, row.before))
			GTEST_SKIP() << "no ACLs here: " << strerror(errno);
		// A change undone within a second shows only in ctime's nanoseconds,
		// which some systems do not give an fstat (qemu-user's s390x), keep
		// (ext4 with 128-byte inodes) or move within a clock tick (Linux
		// before 6.13): there no look can be sure to see it.
		if (row.ctime == Ctime::same_second && !nanoseconds_move(path_)) {
			std::printf(
			    "not run: %s: a change here may not move the ctime fstat shows\n",
			    row.name);
			continue;
		}
		auto change = [&] {
			if (!row.link)
				return give(path_, row.after);
			write_file(wide, "the other file");
			return give(wide, own_rw) && rename(path_.c_str(), keep.c_str()) == 0 &&
			       symlink("wide", path_.c_str()) == 0;
		};
		auto back = [&] {
			if (row.link)
				return rename(keep.c_str(), path_.c_str()) == 0;
			return give(path_, row.before, true);
		};
		bool changed = false, changed_back = false;
		auto steps = std::make_shared<Steps>();
		if (row.wait)
			steps->emplace_back(row.wait, [] {});
		if (row.change)
			steps->emplace_back(row.change, [&] { changed = change(); });
		if (row.back)
			steps->emplace_back(row.back, [&] { changed_back = back(); });
		arm();
		seam.acl_at_err = row.acl_at_err;
		seam.ctime = row.ctime;
		run_steps(steps);
		int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
		seam.armed = false;
		EXPECT_EQ(err, 0) << strerror(err);
		EXPECT_EQ(changed, row.change != nullptr) << "the change did not happen";
		EXPECT_EQ(changed_back, row.back != nullptr) << "the change back did not happen";
		const Access &now = row.change && !row.back ? row.after : row.before;
		EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
		struct stat sb = {};
		ASSERT_EQ(lstat(path_.c_str(), &sb), 0);
		EXPECT_EQ(sb.st_gid, group_of(now)) << "another group";
		EXPECT_EQ(sb.st_mode & 07777, now.group_rights < 0 ? 0640u : 0660u)
		    << std::oct << sb.st_mode;
		EXPECT_TRUE(acl_of(path_) == acl_for(now)) << "another state's ACL";
		unlink(path_.c_str());
		unlink(wide.c_str());
	}
}

// A file whose access changes at every read of its ACL is not replaced:
// EAGAIN, once it was read again as a swapped name is looked at again.
TEST_P(ReplaceFaults, OldFileChangingAtEveryRead)
{
	if (other_group() == getegid())
		GTEST_SKIP() << "no other group to give the file";
	for (int acl_at_err : {EPERM, 0}) {
		if (!acl_at_err && !fixtures::acl_read_by_name())
			continue;
		SCOPED_TRACE(acl_at_err ? "opened" : "by name");
		write_file(path_, old_);
		int changes = 0;
		std::function<void()> flip = [&] {
			changes++;
			gid_t group = changes % 2 ? other_group() : getegid();
			EXPECT_EQ(chown(path_.c_str(), static_cast<uid_t>(-1), group), 0);
			seam.before_call = "getxattr";
			seam.before = flip;
		};
		arm();
		seam.acl_at_err = acl_at_err;
		seam.before_call = "getxattr";
		seam.before = flip;
		int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
		seam.armed = false;
		EXPECT_EQ(err, EAGAIN) << strerror(err);
		EXPECT_GE(changes, 4);
		EXPECT_TRUE(read_file(path_) == old_) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// The old file's ACL (group::r--, mask::rw-) that cannot be read or set.
// Unread, the group gets no rights; refused by the file system, the group
// gets what the ACL granted it within the mask; any other failure to set it
// fails the replace.
TEST_P(ReplaceFaults, AclFaults)
{
	const std::string acl = acl_with_group(4);
	const struct {
		const char *name;
		const char *call;
		int err;
		int result;
		mode_t mode; // the new file's
	} cases[] = {
	    {"the ACL unreadable", "getxattr", EIO, 0, 0600},
	    {"ACLs refused", "fsetxattr", ENOTSUP, 0, 0640},
	    {"setting the ACL fails", "fsetxattr", EIO, EIO, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(path_, old_);
		ASSERT_EQ(chmod(path_.c_str(), 0660), 0);
		if (setxattr(path_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
		    0)
			GTEST_SKIP() << "no ACLs here: " << strerror(errno);
		arm(c.call, c.err);
		seam.times = every;
		int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
		seam.armed = false;
		EXPECT_EQ(err, c.result) << strerror(err);
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
		if (c.result) {
			EXPECT_TRUE(read_file(path_) == old_) << "the wrong bytes";
			EXPECT_EQ(mode_of(path_), 0660u);
			EXPECT_TRUE(acl_of(path_) == acl) << "the old ACL was lost";
		} else {
			EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
			EXPECT_EQ(mode_of(path_), c.mode) << std::oct << mode_of(path_);
			EXPECT_EQ(acl_of(path_), "");
		}
	}
}

// The directory's default ACL gives the new file one: where it cannot be
// asked for, it is removed all the same, never left on a file that had none.
TEST_P(ReplaceFaults, DefaultAclRemovedUnasked)
{
	std::string why = fixtures::under_default_acl(dir_.path(), path_, old_);
	if (!why.empty())
		GTEST_SKIP() << why;
	arm("getxattr", EIO);
	seam.times = every;
	int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), ZV_LAZY);
	seam.armed = false;
	EXPECT_EQ(err, 0) << strerror(err);
	EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
	EXPECT_EQ(acl_of(path_), "") << "the directory's default ACL was kept";
}

// A link whose directory's file system cannot be told is not followed: it
// might lie on /proc.
TEST_P(ReplaceFaults, UnknownFileSystemOfALink)
{
	write_file(path_, old_);
	ASSERT_EQ(symlink("f", (dir_ / "l").c_str()), 0);
	arm("fstatfs", EIO);
	seam.times = 1;
	EXPECT_EQ(zv_replacedata((dir_ / "l").c_str(), new_.data(), new_.size(), 0), EIO);
	seam.armed = false;
	EXPECT_TRUE(read_file(path_) == old_) << "the wrong bytes";
	EXPECT_EQ(entries(dir_.path()), (Names{"f", "l"}));
}

// The file is synced before it has a name, so that a process killed during
// the sync leaves none, but once named where it must be: on btrfs, which
// drops the data of a file synced unnamed, where the file system cannot be
// told, on the routes named from the start, and after a link refused (a
// sync of the unnamed file would be wasted on its copy). The first save
// learns whether a link works; the second is looked at.
TEST_P(ReplaceFaults, SyncedBeforeItsName)
{
	struct statfs fs = {};
	ASSERT_EQ(statfs(dir_.path().c_str(), &fs), 0);
	bool btrfs = static_cast<uint32_t>(fs.f_type) == 0x9123683e;
	write_file(path_, old_);
	for (bool told : {true, false}) {
		SCOPED_TRACE(told ? "the file system told" : "the file system not told");
		Names at_sync;
		for (int save = 0; save < 2; save++) {
			arm(told ? "" : "fstatfs", EIO);
			seam.times = every;
			seam.before_call = "fsync";
			if (save == 1)
				seam.before = [&] { at_sync = entries(dir_.path()); };
			EXPECT_EQ(zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0), 0);
			seam.armed = false;
		}
		bool once_named = named(GetParam()) || btrfs || !told;
		EXPECT_EQ(at_sync.size(), once_named ? 2u : 1u) << "at the file's sync";
		EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// With ZV_EXCL, where the file system has no rename that replaces nothing
// (EINVAL), the commit links the file in instead: over a file there it
// fails with EEXIST and leaves that file; where none is, it goes through;
// either way the temporary name goes.
TEST_P(ReplaceFaults, ExclusiveCommitByLink)
{
	for (bool existing : {true, false}) {
		// The file appears after the commit looked for it, just before the
		// rename: the race that only the link can lose.
		SCOPED_TRACE(existing ? "a file there" : "none there");
		unlink(path_.c_str());
		zv_replace *r = nullptr;
		ASSERT_EQ(zv_replaceopen(path_.c_str(), ZV_EXCL, 0600, &r), 0);
		ASSERT_EQ(zv_replacewrite(r, new_.data(), new_.size()), 0);
		arm("renameat2", EINVAL);
		seam.times = every;
		if (existing) {
			seam.before_call = "renameat2";
			seam.before = [&] { write_file(path_, old_); };
		}
		int err = zv_replacecommit(r);
		bool asked = seam.seen > 0;
		seam.armed = false;
		EXPECT_TRUE(asked) << "no rename that replaces nothing was asked for";
		EXPECT_EQ(err, existing ? EEXIST : 0) << strerror(err);
		EXPECT_TRUE(read_file(path_) == (existing ? old_ : new_)) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// An unlink of the temporary name that a signal interrupts (FUSE, NFS) is
// retried, where ZV_EXCL's link fallback removes it and where an abort or a
// failed commit does: no second name stays.
TEST_P(ReplaceFaults, InterruptedUnlinkLeavesNoName)
{
	const struct {
		const char *name;
		unsigned flags;
		const char *call; // refused, sending the commit the row's way
		int err;
		bool abort;
		int result;
	} cases[] = {
	    {"ZV_EXCL's link", ZV_EXCL, "renameat2", EINVAL, false, 0},
	    {"a failed commit", 0, "renameat", EXDEV, false, EXDEV},
	    {"an abort", 0, "", 0, true, 0},
	};
	for (const auto &c : cases) {
		// Only a file created by name has one to remove before its commit.
		if (c.abort && GetParam() != Route::no_tmpfile && GetParam() != Route::old_kernel)
			continue;
		SCOPED_TRACE(c.name);
		unlink(path_.c_str());
		if (!(c.flags & ZV_EXCL))
			write_file(path_, old_);
		arm();
		zv_replace *r = nullptr;
		ASSERT_EQ(zv_replaceopen(path_.c_str(), c.flags, 0600, &r), 0);
		ASSERT_EQ(zv_replacewrite(r, new_.data(), new_.size()), 0);
		arm(c.call, c.err);
		seam.times = every;
		seam.interrupted_unlinks = 1;
		int err = 0;
		if (c.abort)
			zv_replaceabort(r);
		else
			err = zv_replacecommit(r);
		bool interrupted = seam.interrupted_unlinks == 0;
		seam.armed = false;
		EXPECT_TRUE(interrupted) << "no unlink was made";
		EXPECT_EQ(err, c.result) << strerror(err);
		bool replaced = !c.abort && !c.result;
		EXPECT_TRUE(read_file(path_) == (replaced ? new_ : old_)) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// A failure that NFS or FUSE reports only when the new file is closed fails
// the commit, the old file kept; so does a close that a signal interrupts
// (its descriptor released, its write-back unknown). No name or descriptor
// stays.
TEST_P(ReplaceFaults, FailedCloseFailsTheCommit)
{
	for (unsigned flags : {0u, unsigned{ZV_NOSYNC}, unsigned{ZV_LAZY}})
		for (int fault : {EIO, EDQUOT, EINTR}) {
			SCOPED_TRACE(::testing::Message() << flags << " " << strerror(fault));
			write_file(path_, old_);
			arm("new file close", fault);
			seam.times = 1;
			int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), flags);
			bool closed = seam.times == 0;
			seam.armed = false;
			EXPECT_TRUE(closed) << "the new file was not closed before its rename";
			EXPECT_EQ(err, fault) << strerror(err);
			EXPECT_TRUE(read_file(path_) == old_) << "the wrong bytes";
			EXPECT_EQ(entries(dir_.path()), Names{"f"});
		}
}

// A group of five saves where one step fails: before any name moves (a
// write-out, every sync, a link, a close), every save is aborted, each
// failing with its own fault or ECANCELED, and every old file stays whole;
// the third rename failing publishes the two before it alone. No temporary
// name is left.
TEST_P(ReplaceFaults, GroupStepFails)
{
	const struct {
		const char *name;
		const char *call;
		int err;
		int skip;
		int times;
		unsigned published;
	} steps[] = {
	    // Each file's write-out is started, then waited for: the third's wait.
	    {"a write-out fails", "sync_file_range", EIO, 5 + 2, 1, 0},
	    {"every sync fails", "sync", ENOSPC, 0, every, 0},
	    {"a link fails", "linkat", EMLINK, 2, 1, 0},
	    {"a close fails", "new file close", EIO, 2, 1, 0},
	    {"the third rename fails", "renameat", EIO, 2, 1, 2},
	};
	constexpr unsigned n = 5;
	for (const auto &step : steps) {
		if (!strcmp(step.call, "linkat") && named(GetParam()))
			continue;
		SCOPED_TRACE(step.name);
		Names names;
		std::vector<zv_replace *> r;
		arm();
		for (unsigned i = 0; i < n; i++) {
			names.push_back("g" + std::to_string(i));
			write_file(dir_ / names.back(), old_);
			zv_replace *h = nullptr;
			EXPECT_EQ(zv_replaceopen((dir_ / names.back()).c_str(), 0, 0644, &h), 0);
			EXPECT_EQ(zv_replacewrite(h, new_.data(), new_.size()), 0);
			r.push_back(h);
		}
		seam.call = step.call;
		seam.err = step.err;
		seam.skip = step.skip;
		seam.times = step.times;
		int err[n];
		int ret = zv_replacecommitv(r.data(), n, err);
		seam.armed = false;
		EXPECT_EQ(ret, step.err) << strerror(ret);
		unsigned own = 0;
		for (unsigned i = 0; i < n; i++) {
			own += err[i] == step.err;
			int want = i < step.published   ? 0
			           : err[i] == step.err ? step.err
			                                : ECANCELED;
			EXPECT_EQ(err[i], want) << i << ": " << strerror(err[i]);
			EXPECT_TRUE(read_file(dir_ / names[i]) ==
			            (i < step.published ? new_ : old_))
			    << names[i];
		}
		EXPECT_GE(own, 1u);
		EXPECT_EQ(entries(dir_.path()), names);
		for (const std::string &name : names)
			unlink((dir_ / name).c_str());
	}
}

// A write that moves no byte is asked again, and the save reports what
// that one says: 9p gives a full disk so. Two in a row are EIO.
TEST_P(ReplaceFaults, WriteThatMovesNothing)
{
	const struct {
		const char *name;
		int stalls;
		int err; // the write after the stalls fails with it
		int result;
	} cases[] = {
	    {"then no space", 1, ENOSPC, ENOSPC},
	    {"twice", 2, 0, EIO},
	    {"then the rest", 1, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(path_, old_);
		arm(c.err ? "write" : "", c.err);
		seam.times = 1;
		seam.stalls = c.stalls;
		int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
		seam.armed = false;
		EXPECT_EQ(err, c.result) << strerror(err);
		EXPECT_TRUE(read_file(path_) == (c.result ? old_ : new_)) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

#ifdef SYNC_FILE_RANGE_WRITE
// Under ZV_NOSYNC the data is written out, and waited for, before the name
// moves: a write-out only started leaves the rename ahead of the data.
TEST_P(ReplaceFaults, NoSyncWaitsForTheWriteOut)
{
	const unsigned all =
	    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
	write_file(path_, old_);
	arm();
	EXPECT_EQ(zv_replacedata(path_.c_str(), new_.data(), new_.size(), ZV_NOSYNC), 0);
	std::vector<unsigned> ranges = seam.ranges;
	seam.armed = false;
	EXPECT_FALSE(ranges.empty()) << "the data was not written out";
	for (unsigned flags : ranges)
		EXPECT_EQ(flags, all) << std::hex << flags;
	EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
}
#endif

// ZV_LAZY syncs nothing and writes nothing out, on every route, whole or in
// pieces, with ZV_NOSYNC or ZV_EXCL beside it; the file is still replaced.
TEST_P(ReplaceFaults, LazySyncsNothing)
{
	const struct {
		unsigned flags;
		bool pieces;
	} cases[] = {
	    {ZV_LAZY, false},
	    {ZV_LAZY | ZV_NOSYNC, false},
	    {ZV_LAZY, true},
	    {ZV_LAZY | ZV_EXCL, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(::testing::Message() << c.flags << (c.pieces ? " in pieces" : ""));
		if (c.flags & ZV_EXCL)
			unlink(path_.c_str());
		else
			write_file(path_, old_);
		arm();
		int err = 0;
		if (c.pieces) {
			zv_replace *r = nullptr;
			err = zv_replaceopen(path_.c_str(), c.flags, 0600, &r);
			if (!err)
				err = zv_replacewrite(r, new_.data(), new_.size());
			if (!err)
				err = zv_replacecommit(r);
			else
				zv_replaceabort(r);
		} else
			err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), c.flags);
		int fsyncs = seam.fsyncs;
		size_t ranges = seam.ranges.size();
		seam.armed = false;
		EXPECT_EQ(err, 0) << strerror(err);
		EXPECT_EQ(fsyncs, 0) << "synced";
		EXPECT_EQ(ranges, 0u) << "written out";
		EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// On every route the child of a fork that aborts its copy of a handle
// leaves the file, named or not, to the parent, whose commit goes through.
TEST_P(ReplaceFaults, ForkedChildLeavesTheFileToTheParent)
{
	write_file(path_, old_);
	arm();
	zv_replace *r = nullptr;
	ASSERT_EQ(zv_replaceopen(path_.c_str(), 0, 0600, &r), 0);
	ASSERT_EQ(zv_replacewrite(r, new_.data(), new_.size()), 0);
	EXPECT_EQ(fixtures::in_child([&] {
		          zv_replaceabort(r);
		          return 0;
	          }),
	          0);
	EXPECT_EQ(zv_replacecommit(r), 0);
	seam.armed = false;
	EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

// The set-ID and sticky bits of a new file are not given at its create,
// where an unprivileged caller's first write would clear them, but at the
// commit, on every route, by one fchmod per file made (the route that copies
// the unnamed file makes two); where none are asked for, no fchmod. The
// umask narrows the permission bits all the same.
TEST_P(ReplaceFaults, SetIdBitsGivenAtTheCommit)
{
	fixtures::Umask m(027);
	int files = GetParam() == Route::no_link ? 2 : 1;
	for (mode_t asked : {0755u, 06755u, 01777u}) {
		SCOPED_TRACE(::testing::Message() << std::oct << asked);
		unlink(path_.c_str());
		zv_replace *r = armed_replace(asked, true);
		ASSERT_NE(r, nullptr);
		int err = zv_replacecommit(r);
		Seam seen = seam;
		seam = Seam{};
		EXPECT_EQ(err, 0) << strerror(err);
		EXPECT_EQ(mode_of(path_), asked & ~027u) << std::oct << mode_of(path_);
		EXPECT_EQ(seen.create_modes.size(), static_cast<size_t>(files));
		for (mode_t mode : seen.create_modes)
			EXPECT_EQ(mode, asked & 0777) << std::oct << mode;
		EXPECT_EQ(seen.fchmods, asked & 07000 ? files : 0);
		EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// After a failed write no later one reaches the file: the next
// zv_replacewrite returns the failure without a write call, the file holds
// the bytes written before it alone, and the commit keeps the old file.
TEST_P(ReplaceFaults, NoWriteAfterAFailedOne)
{
	write_file(path_, old_);
	zv_replace *r = armed_replace(0600, false);
	ASSERT_NE(r, nullptr);
	// Two writes of 1000 bytes pass, the third fails.
	seam.call = "write";
	seam.err = ENOSPC;
	seam.skip = 2;
	seam.times = 1;
	seam.partial = 1000;
	EXPECT_EQ(zv_replacewrite(r, new_.data(), new_.size()), ENOSPC);
	int writes = seam.seen;
	EXPECT_EQ(zv_replacewrite(r, "more", 4), ENOSPC);
	EXPECT_EQ(seam.seen, writes) << "a write after the failure";
	int fd = zv_replacefd(r);
	struct stat sb = {};
	ASSERT_EQ(fstat(fd, &sb), 0);
	std::string got(static_cast<size_t>(sb.st_size), '\0');
	EXPECT_EQ(pread(fd, got.data(), got.size(), 0), sb.st_size);
	EXPECT_TRUE(got == new_.substr(0, 2000)) << got.size() << " bytes in the file";
	EXPECT_EQ(zv_replacecommit(r), ENOSPC);
	seam.armed = false;
	EXPECT_TRUE(read_file(path_) == old_) << "the wrong bytes";
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

// The abort keeps errno when a call inside it fails: its closes (EIO after
// closing, as NFS may say) or, on the routes without an unnamed file, the
// removal of a temporary name that someone else removed
// already (ENOENT).
TEST_P(ReplaceFaults, AbortKeepsErrnoWhenItsCallsFail)
{
	Route route = GetParam();
	bool named_at_open = route == Route::no_tmpfile || route == Route::old_kernel;
	for (bool name_gone : {false, true}) {
		if (name_gone && !named_at_open)
			continue;
		SCOPED_TRACE(name_gone ? "the temporary name gone" : "the closes fail");
		write_file(path_, old_);
		zv_replace *r = armed_replace(0600, true);
		ASSERT_NE(r, nullptr);
		int removed = 0;
		if (name_gone) {
			for (const std::string &name : entries(dir_.path()))
				removed += name != "f" && unlink((dir_ / name).c_str()) == 0;
		} else {
			seam.call = "close";
			seam.err = EIO;
			seam.times = every;
		}
		errno = ENOSPC;
		zv_replaceabort(r);
		int err = errno;
		int closes = seam.seen;
		seam.armed = false;
		EXPECT_EQ(err, ENOSPC) << strerror(err);
		EXPECT_EQ(name_gone ? removed : closes, name_gone ? 1 : 2) << "no call failed";
		EXPECT_TRUE(read_file(path_) == old_) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// The way that named the last unnamed file is tried first, the other only
// where it fails: each row's route refuses one way, and the replace before
// it chose the way in the row's first try.
TEST(LinkWay, TheWayThatWorkedIsTriedFirst)
{
	fixtures::TempDir dir;
	if (!fixtures::tmpfile_opens(dir.path()) || !fixtures::proc_links(dir.path()) ||
	    !fixtures::empty_path_links(dir.path()))
		GTEST_SKIP() << "needs O_TMPFILE, /proc and AT_EMPTY_PATH here";
	const struct {
		Route route;
		int proc_tries;
		int empty_path_tries;
	} ways[] = {
	    // Whatever came before, a refused AT_EMPTY_PATH leaves /proc first.
	    {Route::proc, 1, -1},      {Route::proc, 1, 0}, {Route::empty_path, 1, 1},
	    {Route::empty_path, 0, 1}, {Route::proc, 1, 1}, {Route::proc, 1, 0},
	};
	std::string path = dir / "f", bytes = pattern(3000, 6);
	for (const auto &row : ways) {
		SCOPED_TRACE(::testing::Message() << &row - ways);
		seam = Seam{};
		seam.route = row.route;
		seam.armed = true;
		int err = zv_replacedata(path.c_str(), bytes.data(), bytes.size(), ZV_NOSYNC);
		Seam seen = seam;
		seam = Seam{};
		EXPECT_EQ(err, 0) << strerror(err);
		EXPECT_EQ(seen.proc_tries, row.proc_tries);
		if (row.empty_path_tries >= 0) {
			EXPECT_EQ(seen.empty_path_tries, row.empty_path_tries);
		}
		EXPECT_TRUE(seen.created.empty()) << "the unnamed file was not linked";
		EXPECT_TRUE(read_file(path) == bytes) << "the wrong bytes";
		EXPECT_EQ(entries(dir.path()), Names{"f"});
	}
}

// The old file's ACL is read by name until the kernel says it cannot be: a
// refusal (EPERM, as a seccomp filter gives) sends that one replace to an
// open of the old file; ENOSYS sends every later one there without asking
// again. Run in a child, which keeps that decision to itself.
TEST(AclRead, ByNameUntilTheKernelHasNoWay)
{
	if (!fixtures::acl_read_by_name())
		GTEST_SKIP() << "no getxattrat here (Linux 6.13 on)";
	fixtures::TempDir dir;
	std::string path = dir / "f", bytes = pattern(3000, 7);
	write_file(path, "old");
	const struct {
		int err;
		int tries;
		int old_opens;
	} steps[] = {{0, 1, 0}, {EPERM, 1, 1}, {0, 1, 0}, {ENOSYS, 1, 1}, {0, 0, 1}};
	int failed = fixtures::in_child([&] {
		for (const auto &step : steps) {
			seam = Seam{};
			seam.acl_at_err = step.err;
			seam.armed = true;
			int err =
			    zv_replacedata(path.c_str(), bytes.data(), bytes.size(), ZV_NOSYNC);
			Seam seen = seam;
			seam = Seam{};
			auto old_opens =
			    std::count_if(seen.opens.begin(), seen.opens.end(),
			                  [](int flags) { return flags & O_NOFOLLOW; });
			if (err || seen.acl_at_tries != step.tries || old_opens != step.old_opens ||
			    read_file(path) != bytes)
				return static_cast<int>(&step - steps) + 1;
		}
		return 0;
	});
	EXPECT_EQ(failed, 0) << "step " << failed << " went the wrong way";
}

// The same write seam shows zv_dumpdata's close: a cancel pending when the
// bytes are written acts only once the descriptor is closed.
TEST(DumpCancel, ClosesBeforeTheCancelActs)
{
	fixtures::TempDir dir;
	std::string path = dir / "f", bytes = pattern(3000, 5);
	int fds = fixtures::open_fds();
	EXPECT_TRUE(fixtures::ends_cancelled(
	    [&] {
		    cancel_after_write = true;
		    zv_dumpdata(path.c_str(), bytes.data(), bytes.size());
		    pthread_testcancel();
	    },
	    [](pthread_t) {}));
	EXPECT_EQ(fixtures::open_fds(), fds) << "the descriptor was left open";
	EXPECT_TRUE(read_file(path) == bytes);
}

// A file system's refusal of the unnamed file is remembered: the next save
// creates its named file at once. Once a named create fails, the save after
// it asks for the unnamed file again. The first save, failing, forgets what
// an earlier test of this process left, as the last does for a later one.
TEST(RefusalMemory, FailedNamedCreateAsksForTheUnnamedFileAgain)
{
#ifndef O_TMPFILE
	GTEST_SKIP() << "no O_TMPFILE in this build";
#endif
	fixtures::TempDir dir;
	if (!fixtures::unique_mount_ids(dir.path()))
		GTEST_SKIP()
		    << "no unique mount IDs on this kernel (Linux 6.8 on): nothing is kept";
	std::string path = dir / "f";
	saved_asking_unnamed(path, ENOSPC);
	EXPECT_TRUE(saved_asking_unnamed(path, 0)) << "a save after a failed create";
	EXPECT_FALSE(saved_asking_unnamed(path, 0)) << "the refusal was not kept";
	EXPECT_FALSE(saved_asking_unnamed(path, ENOSPC)) << "a save where the refusal was kept";
	EXPECT_TRUE(saved_asking_unnamed(path, 0)) << "the refusal was kept past a failed create";
	saved_asking_unnamed(path, ENOSPC);
	EXPECT_EQ(entries(dir.path()), Names{"f"});
}

class InPlaceFaults : public fixtures::DescriptorsChecked<> {
      protected:
	void TearDown() override
	{
		seam = Seam{};
		DescriptorsChecked::TearDown();
	}

	// Arms call to fail with err, times times.
	static void arm(const char *call, int err, int times)
	{
		seam = Seam{};
		seam.call = call;
		seam.err = err;
		seam.times = times;
		seam.armed = true;
	}

	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
};

// Written in place, the commit reports the first failure: a write's,
// remembered, then the sync's (a regular file's, unless ZV_NOSYNC; a device
// is never synced), then the close's. The descriptor is closed whatever
// fails. A regular file is reached through its descriptor in /proc.
TEST_F(InPlaceFaults, CommitReportsTheFirstFailure)
{
	if (access("/proc/self/fd", F_OK) != 0)
		GTEST_SKIP() << "no /proc link to a descriptor here";
	write_file(path_, "old");
	int held = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(held, 0);
	const std::string file = "/proc/self/fd/" + std::to_string(held);
	const struct {
		const std::string &path;
		unsigned flags;
		bool write_fails; // with ENOSPC, before the commit
		const char *call; // fails with EIO at the commit, but with times 0
		int times;
		int result;
		int seen; // the calls of call the commit made; -1: not counted
	} cases[] = {
	    {file, 0, false, "fsync", 0, 0, 1},
	    {file, ZV_NOSYNC, false, "fsync", 0, 0, 0},
	    {"/dev/null", 0, false, "fsync", 0, 0, 0},
	    {file, 0, false, "fsync", 1, EIO, 1},
	    {file, 0, false, "close", 1, EIO, -1},
	    {file, ZV_NOSYNC, false, "close", 1, EIO, -1},
	    {"/dev/null", 0, false, "close", 1, EIO, -1},
	    {file, 0, true, "close", every, ENOSPC, -1},
	    {file, 0, true, "fsync", every, ENOSPC, 0},
	};
	for (const auto &row : cases) {
		SCOPED_TRACE(::testing::Message()
		             << row.path << " " << row.flags << " " << row.call
		             << (row.write_fails ? " after a failed write" : ""));
		zv_replace *r = nullptr;
		ASSERT_EQ(zv_replaceopen(row.path.c_str(), row.flags | ZV_INPLACE, 0644, &r), 0);
		if (row.write_fails)
			arm("write", ENOSPC, 1);
		EXPECT_EQ(zv_replacewrite(r, "new", 3), row.write_fails ? ENOSPC : 0);
		arm(row.call, EIO, row.times);
		int err = zv_replacecommit(r);
		int seen = seam.seen;
		seam = Seam{};
		EXPECT_EQ(err, row.result) << strerror(err);
		if (row.seen >= 0) {
			EXPECT_EQ(seen, row.seen);
		}
		EXPECT_EQ(read_file(path_), row.write_fails ? "" : "new");
	}
	close(held);
}

// A name is written in place only while it holds the file the resolve looked
// at: a FIFO swapped, just before its open, for a regular file or a link to
// one is not written (EAGAIN; ELOOP, no link followed), that file left whole.
TEST_F(InPlaceFaults, NameSwappedBeforeTheOpen)
{
	const std::string fifo = dir_ / "fifo", other = dir_ / "other";
	const struct {
		bool link;
		int err;
	} cases[] = {{false, EAGAIN}, {true, ELOOP}};
	for (const auto &row : cases) {
		SCOPED_TRACE(row.link ? "a link" : "a regular file");
		unlink(fifo.c_str());
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		write_file(path_, "kept");
		ASSERT_EQ(
		    row.link ? symlink("f", other.c_str()) : link(path_.c_str(), other.c_str()), 0);
		arm("", 0, 0);
		seam.before_call = "old";
		seam.before = [&] { rename(other.c_str(), fifo.c_str()); };
		zv_replace *r = nullptr;
		int err = zv_replaceopen(fifo.c_str(), ZV_INPLACE, 0644, &r);
		seam = Seam{};
		EXPECT_EQ(err, row.err) << strerror(err);
		EXPECT_EQ(r, nullptr);
		EXPECT_EQ(read_file(path_), "kept");
	}
}

std::string route_name(const ::testing::TestParamInfo<Route> &info)
{
	static const char *const names[] = {"Proc", "EmptyPath", "NoLink", "NoTmpfile",
	                                    "OldKernel"};
	return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Naming, ReplaceFaults,
                         ::testing::Values(Route::proc, Route::empty_path, Route::no_link,
                                           Route::no_tmpfile, Route::old_kernel),
                         route_name);

} // namespace
