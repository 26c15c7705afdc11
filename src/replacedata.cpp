// SPDX-License-Identifier: MIT
#include "zv.h"

#include "commitv.h"
#include "net.h"
#include "open.h"
#include "refusals.h"
#include "xattr_at.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

using zv::net_write;
using zv::retried;
using zv::whole;

namespace {

// Links followed before giving up with ELOOP, as Linux does for a path.
constexpr int max_hops = 40;
// Temporary names tried before giving up with EEXIST.
constexpr unsigned max_attempts = 100;
// Room left in a temporary name for ".", ".zv-" and six characters.
constexpr size_t max_base = 200;
constexpr size_t unique_len = 6;
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;
// Looks at a name that is swapped for something other than a regular file,
// or whose file's access changes while it is read, each time before giving
// up with EAGAIN.
constexpr int max_swaps = 3;
// The bits a new file is created with: set-ID bits given at the create
// would go at an unprivileged caller's first write, so the commit adds them.
constexpr mode_t permissions = 0777;

#ifdef __linux__
constexpr long proc_super_magic = 0x9fa0;

// The access ACL as the kernel stores it: a 4-byte version, then 8-byte
// entries of tag, permissions and id, all little-endian.
const char acl_attr[] = "system.posix_acl_access";
constexpr size_t acl_header = 4, acl_entry = 8;
constexpr unsigned acl_group_obj = 0x04, acl_mask = 0x10;

// The calling thread's link to its descriptor fd, which names fd's file.
struct ProcPath {
	char text[48];
};

ProcPath proc_path(int fd)
{
	ProcPath p = {};
	(void)snprintf(p.text, sizeof p.text, "/proc/thread-self/fd/%d", fd);
	return p;
}
#endif

// The file a replace writes: the directory it lies in, its name there, the
// temporary name beside it (whose last six characters vary per try), and
// what the old file had. path holds base; path, tmp and acl come from malloc.
struct Target {
	int dirfd = -1;
	char *path = nullptr;
	const char *base = nullptr;
	char *tmp = nullptr;
	size_t tmp_len = 0;
	bool named = false; // tmp names a file of ours, to be removed on failure
	struct stat sb = {};
	bool exists = false;
	char *acl = nullptr;
	ssize_t acl_len = 0; // 0: no ACL; -1: none could be read
	zv::Mount mount;     // the directory's
};

// Splits t->path into t's directory, opened, and t's name there. A name
// without a slash stays in t's directory, or the working directory for the
// first.
int enter(Target *t)
{
	char *slash = strrchr(t->path, '/');
	const char *dir = ".";
	t->base = t->path;
	if (slash) {
		*slash = '\0';
		dir = slash == t->path ? "/" : t->path;
		t->base = slash + 1;
	} else if (t->dirfd >= 0) {
		return 0;
	}
	int at = t->dirfd >= 0 ? t->dirfd : AT_FDCWD;
	int fd = retried([&] { return openat(at, dir, dir_flags); });
	if (fd < 0)
		return errno;
	if (t->dirfd >= 0)
		close(t->dirfd);
	t->dirfd = fd;
	t->mount = {};
	return 0;
}

// Whether this process may follow a link, or write over a regular file,
// that owner has in t's directory: in a sticky directory anyone may write,
// only its own (by its effective user ID, which stands for the file-system
// one that only setfsuid sets apart) or the directory owner's, the rules of
// the kernel's protected_symlinks and protected_regular. Applied whatever
// those settings say: reading them needs /proc, which may be missing, and
// where they are on (the default of the common distributions) an open would
// refuse the same.
int may_use(const Target &t, uid_t owner)
{
	if (owner == geteuid())
		return 0;
	struct stat dir = {};
	if (fstat(t.dirfd, &dir) < 0)
		return errno;
	constexpr mode_t open_sticky = S_ISVTX | S_IWOTH;
	if ((dir.st_mode & open_sticky) == open_sticky && owner != dir.st_uid)
		return EACCES;
	return 0;
}

// Whether the link at t's name may be followed. Its text is a path only
// outside /proc (there, /proc/PID/fd/N names an open file, whatever its text
// says), and the protected rule holds.
int may_follow(const Target &t)
{
#ifdef __linux__
	struct statfs fs = {};
	if (retried([&] { return fstatfs(t.dirfd, &fs); }) < 0)
		return errno;
	if (static_cast<long>(fs.f_type) == proc_super_magic)
		return ELOOP;
#endif
	return may_use(t, t.sb.st_uid);
}

// The text of the link at t's name; size is the length fstatat gave (0
// where the file system does not say).
char *read_link(const Target &t, off_t size)
{
	size_t cap = size > 0 ? static_cast<size_t>(size) + 1 : 256;
	char *link = nullptr;
	for (;;) {
		auto *grown = static_cast<char *>(realloc(link, cap));
		if (!grown)
			break;
		link = grown;
		ssize_t n = retried([&] { return readlinkat(t.dirfd, t.base, link, cap); });
		if (n < 0)
			break;
		if (static_cast<size_t>(n) < cap) {
			link[n] = '\0';
			return link;
		}
		cap *= 2;
	}
	int err = errno;
	free(link);
	errno = err;
	return nullptr;
}

int read_access(Target *t);

// Looks at t's name without following a link: 0 where it names a regular
// file (t->exists, its access read) or nothing, -1 where it names a link,
// else an errno value.
int look(Target *t)
{
	// A name ending in a slash means a directory.
	if (!*t->base)
		return EISDIR;
	for (int swaps = 0;; swaps++) {
		struct stat sb = {};
		if (retried([&] { return fstatat(t->dirfd, t->base, &sb, AT_SYMLINK_NOFOLLOW); }) <
		    0)
			return errno == ENOENT ? 0 : errno;
		t->sb = sb;
		if (S_ISLNK(sb.st_mode))
			return -1;
		if (S_ISDIR(sb.st_mode))
			return EISDIR;
		// A rename would put a plain file where a FIFO, socket or device
		// was, not write to it.
		if (!S_ISREG(sb.st_mode))
			return EINVAL;
		if (int err = may_use(*t, sb.st_uid))
			return err;
		int err = read_access(t);
		t->exists = !err;
		if (err != EAGAIN || swaps == max_swaps)
			return err;
	}
}

// Follows the links that filename's last component names, each from the
// directory it lies in, until t names a file or nothing. Exclusive, the
// name is taken as it is: whatever it holds, the commit fails with EEXIST.
int follow(const char *filename, bool exclusive, Target *t)
{
	t->path = strdup(filename);
	if (!t->path)
		return ENOMEM;
	if (int err = enter(t))
		return err;
	if (exclusive)
		return *t->base ? 0 : EISDIR;
	for (int hops = 0;; hops++) {
		int ret = look(t);
		if (ret >= 0)
			return ret;
		if (hops == max_hops)
			return ELOOP;
		if (int err = may_follow(*t))
			return err;
		char *next = read_link(*t, t->sb.st_size);
		if (!next)
			return errno;
		free(t->path);
		t->path = next;
		// An empty link leads nowhere, as the kernel has it.
		if (!*next)
			return ENOENT;
		if (int err = enter(t))
			return err;
	}
}

#ifdef __linux__
uint32_t little_endian(const char *p, size_t n)
{
	uint32_t v = 0;
	for (size_t i = n; i-- > 0;)
		v = v << 8 | static_cast<unsigned char>(p[i]);
	return v;
}

// The group bits that acl grants the file's group: its group entry within
// the mask. With clear_group, that entry is first emptied: the group is
// another than the old file's.
mode_t acl_group_bits(char *acl, size_t len, bool clear_group)
{
	unsigned group = 0;
	unsigned mask = 07;
	for (size_t at = acl_header; at + acl_entry <= len; at += acl_entry) {
		char *e = acl + at;
		uint32_t tag = little_endian(e, 2);
		if (tag == acl_group_obj && clear_group)
			e[2] = e[3] = 0;
		if (tag == acl_group_obj)
			group = little_endian(e + 2, 2) & 07;
		else if (tag == acl_mask)
			mask = little_endian(e + 2, 2) & 07;
	}
	return static_cast<mode_t>((group & mask) << 3);
}

// Reads an attribute by get (an fgetxattr or getxattr of it) into *value,
// a block from malloc. Returns its length, or -1 with errno set.
template <typename Get>
ssize_t get_attr(Get get, char **value)
{
	for (int tries = 0; tries < 3; tries++) {
		ssize_t len = get(nullptr, 0);
		if (len <= 0)
			return len;
		auto *grown = static_cast<char *>(realloc(*value, static_cast<size_t>(len)));
		if (!grown) {
			errno = ENOMEM;
			return -1;
		}
		*value = grown;
		ssize_t got = get(grown, static_cast<size_t>(len));
		if (got >= 0 || errno != ERANGE)
			return got;
	}
	return -1;
}

// Reads the access ACL of the file open at fd into *acl: its length, 0
// where it has none, -1 where it could not be read. A path descriptor
// gives no attribute (EBADF): its file is then read through the
// descriptor's link in /proc, which names that very file.
ssize_t read_acl(int fd, char **acl)
{
	ssize_t len =
	    get_attr([&](char *v, size_t size) { return fgetxattr(fd, acl_attr, v, size); }, acl);
	if (len < 0 && errno == EBADF) {
		ProcPath proc = proc_path(fd);
		len = get_attr(
		    [&](char *v, size_t size) { return getxattr(proc.text, acl_attr, v, size); },
		    acl);
	}
	if (len < 0)
		return errno == ENODATA || errno == ENOTSUP ? 0 : -1;
	return len;
}

// Set once the kernel says it has no getxattrat, which it cannot gain; where
// its number is unknown, the open does the work.
std::atomic<bool> no_getxattrat{zv::getxattrat_call == -1};

// The kernel writes the attribute at value, given it as a number.
// NOLINTNEXTLINE(readability-non-const-parameter)
ssize_t acl_at(const Target &t, char *value, size_t size)
{
	zv::XattrArgs args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
	return syscall(zv::getxattrat_call, t.dirfd, t.base, AT_SYMLINK_NOFOLLOW, acl_attr, &args,
	               sizeof args);
}

// Whether two looks saw one file, unchanged: a change of its owner, mode,
// ACL or links moves its ctime, which a file system keeping whole seconds
// may not show; the owner, group and mode are compared as well.
bool unchanged(const struct stat &a, const struct stat &b)
{
	return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_uid == b.st_uid &&
	       a.st_gid == b.st_gid && a.st_mode == b.st_mode &&
	       a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the old file's access ACL by its name, then looks at the name again:
// the ACL and the owner, group and mode are kept only where both looks saw
// the same file, unchanged. Returns -1 where the open must read them: no
// getxattrat, a failure the open may see better, or the name swapped.
int read_access_by_name(Target *t)
{
	if (no_getxattrat.load(std::memory_order_relaxed))
		return -1;
	ssize_t len = get_attr([&](char *v, size_t size) { return acl_at(*t, v, size); }, &t->acl);
	if (len < 0 && errno == ENOSYS)
		no_getxattrat.store(true, std::memory_order_relaxed);
	if (len < 0 && errno != ENODATA && errno != ENOTSUP)
		return -1;
	struct stat sb = {};
	if (retried([&] { return fstatat(t->dirfd, t->base, &sb, AT_SYMLINK_NOFOLLOW); }) < 0 ||
	    !unchanged(sb, t->sb))
		return -1;
	t->sb = sb;
	t->acl_len = len < 0 ? 0 : len;
	return 0;
}

// Reads the old file's owner, group, mode and access ACL: by its name where
// the kernel allows, else from one open of it, which follows no link,
// neither waits for a FIFO nor takes a terminal swapped in, and reads no
// byte. A file this process may not read, or whose lease a read would
// break, is opened by path alone. A regular file that took the name
// meanwhile (another save of it, renamed over) is taken as it is, once it
// passes the rule the first one passed. The ACL is kept only where a look
// after it shows the file unchanged. EAGAIN: the name no longer names a
// file to take, or its access changed while it was read.
int read_access(Target *t)
{
	// Where no file has an ACL, the look at the name gave all there is.
	if (zv::refused(t->dirfd, &t->mount) & zv::refused_acl)
		return 0;
	if (read_access_by_name(t) == 0)
		return 0;
	int fd = retried([&] {
		return openat(t->dirfd, t->base,
		              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	});
	if (fd < 0 && (errno == EACCES || errno == EWOULDBLOCK))
		fd = retried(
		    [&] { return openat(t->dirfd, t->base, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
	// Gone, or swapped for a link or a socket.
	if (fd < 0)
		return errno == ENOENT || errno == ELOOP || errno == ENXIO ? EAGAIN : errno;
	struct stat sb = {};
	struct stat again = {};
	int err = 0;
	if (fstat(fd, &sb) < 0)
		err = errno;
	else if ((sb.st_ino != t->sb.st_ino || sb.st_dev != t->sb.st_dev) &&
	         (!S_ISREG(sb.st_mode) || may_use(*t, sb.st_uid) != 0))
		err = EAGAIN;
	if (!err) {
		t->acl_len = read_acl(fd, &t->acl);
		if (fstat(fd, &again) < 0)
			err = errno;
		else if (!unchanged(again, sb))
			err = EAGAIN;
		else
			t->sb = again;
	}
	close(fd);
	return err;
}

// Gives fd the ACL that t's old file had, or none where it had none (a
// directory's default ACL gives the new file one) or it could not be read.
// Where the file system or the namespace's ID map refuses the ACL, the
// mode's group bits, already narrowed to the ACL's group entry, stand; a
// file system that refuses its removal is remembered.
int keep_acl(int fd, Target *t)
{
	if (t->acl_len > 0) {
		if (retried([&] {
			    return fsetxattr(fd, acl_attr, t->acl, static_cast<size_t>(t->acl_len),
			                     0);
		    }) == 0)
			return 0;
		if (errno != ENOTSUP && errno != EPERM && errno != EINVAL)
			return errno;
	}
	if (zv::refused(t->dirfd, &t->mount) & zv::refused_acl)
		return 0;
	if (retried([&] { return fremovexattr(fd, acl_attr); }) == 0 || errno == ENODATA)
		return 0;
	if (errno != ENOTSUP)
		return errno;
	zv::refuse(t->dirfd, &t->mount, zv::refused_acl);
	return 0;
}
#else
// Without ACLs the one look at the name gave all there is.
int read_access(Target *)
{
	return 0;
}
#endif

// The process as the replace knows it without asking the kernel each call:
// its ID, and a generation bumped in the child of each fork, read once and
// again in each child. Where the fork handler could not be registered, both
// are asked of the kernel each time.
std::atomic<pid_t> self_pid{0};
std::atomic<unsigned long> forks{1};
bool forks_watched = false;
pthread_once_t watch_once = PTHREAD_ONCE_INIT;

void forked()
{
	self_pid.store(getpid(), std::memory_order_relaxed);
	forks.fetch_add(1, std::memory_order_relaxed);
}

void watch_forks()
{
	self_pid.store(getpid(), std::memory_order_relaxed);
	forks_watched = pthread_atfork(nullptr, nullptr, forked) == 0;
}

pid_t process_id()
{
	pthread_once(&watch_once, watch_forks);
	return forks_watched ? self_pid.load(std::memory_order_relaxed) : getpid();
}

// Differs between a process and each child it forks; never 0.
unsigned long generation()
{
	pthread_once(&watch_once, watch_forks);
	return forks_watched ? forks.load(std::memory_order_relaxed)
	                     : static_cast<unsigned long>(getpid());
}

// Fills t for filename. What it allocated is in t, even on failure.
int find_target(const char *filename, bool exclusive, Target *t)
{
	static const char tail[] = ".zv-XXXXXX";

	if (!*filename)
		return ENOENT;
	if (int err = follow(filename, exclusive, t))
		return err;
	size_t base_len = strnlen(t->base, max_base);
	t->tmp_len = 1 + base_len + sizeof tail - 1;
	t->tmp = static_cast<char *>(malloc(t->tmp_len + 1));
	if (!t->tmp)
		return ENOMEM;
	t->tmp[0] = '.';
	memcpy(t->tmp + 1, t->base, base_len);
	memcpy(t->tmp + 1 + base_len, tail, sizeof tail);
	return 0;
}

// Writes a fresh ending into t's temporary name. Time, process and stack
// address differ between concurrent callers; a clash only costs a retry,
// since every name is created exclusively.
void vary_name(Target *t, unsigned attempt)
{
	static const char digits[] =
	    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
	// Without the clock, the process, the address and the attempt vary it.
	struct timespec ts = {};
	if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
		ts = {};
	uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ static_cast<uint64_t>(ts.tv_sec) << 30 ^
	             static_cast<uint64_t>(process_id()) << 40 ^ reinterpret_cast<uintptr_t>(&ts) ^
	             uint64_t { attempt } * 0x9e3779b97f4a7c15U;
	x = (x ^ x >> 31) * 0xbf58476d1ce4e5b9U;
	x ^= x >> 29;
	char *end = t->tmp + t->tmp_len - unique_len;
	for (size_t i = 0; i < unique_len; i++, x /= sizeof digits - 1)
		end[i] = digits[x % (sizeof digits - 1)];
}

// Gives the new file the old one's owner and group where this process may
// (root, or the owner giving it to one of its groups; in a user namespace,
// an owner the namespace maps), its mode, and its access ACL. Access never
// widens: a group that cannot be kept gets no rights, and where the ACL
// cannot be set, or could not be read, the group bits are what the old file
// granted its group, or nothing.
int keep_access(int fd, Target *t)
{
	const struct stat &sb = t->sb;
	mode_t mode = sb.st_mode & 07777;
	bool group_kept = true;
	// EINVAL: an owner the user namespace does not map.
	auto refused = [] { return errno == EPERM || errno == EINVAL; };
	// What the new file already has needs no call; unknown, it gets both.
	struct stat now = {};
	// fd is open: the analyzer takes a failed create that leaves errno 0
	// for a success with no descriptor.
	// NOLINTNEXTLINE(clang-analyzer-unix.StdCLibraryFunctions)
	bool owned = fstat(fd, &now) == 0 && now.st_uid == sb.st_uid && now.st_gid == sb.st_gid;

	if (!owned && retried([&] { return fchown(fd, sb.st_uid, sb.st_gid); }) < 0) {
		if (!refused())
			return errno;
		if (retried([&] { return fchown(fd, static_cast<uid_t>(-1), sb.st_gid); }) < 0) {
			if (!refused())
				return errno;
			group_kept = false;
		}
	}
#ifdef __linux__
	if (t->acl_len > 0)
		mode = (mode & ~mode_t{S_IRWXG}) |
		       acl_group_bits(t->acl, static_cast<size_t>(t->acl_len), !group_kept);
#endif
	if (!group_kept || t->acl_len < 0)
		mode &= ~mode_t{S_IRWXG | S_ISGID};
	// The mode comes after the owner, whose change clears set-user-ID.
	if ((!owned || (now.st_mode & 07777) != mode) &&
	    retried([&] { return fchmod(fd, mode); }) < 0)
		return errno;
#ifdef __linux__
	return keep_acl(fd, t);
#else
	return 0;
#endif
}

} // namespace

// Flushes fd's file to the drive: where fsync leaves it in the drive's
// cache (macOS), by F_FULLFSYNC, or fsync where the file system has no
// such flush.
int zv::sync_fd(int fd)
{
#ifdef F_FULLFSYNC
	if (retried([&] { return fcntl(fd, F_FULLFSYNC); }) == 0)
		return 0;
#endif
	return retried([&] { return fsync(fd); });
}

namespace {

// Whether the last unnamed file could not be linked, and was copied to a
// name: the next is not synced before its link, a flush its copy would waste.
std::atomic<bool> links_refused{false};

// Whether a file in dirfd's directory must be synced once it has a name, not
// while unnamed: btrfs drops the data of a file synced before its link. Where
// the file system cannot be told, it is.
bool syncs_named(int dirfd)
{
#ifdef __linux__
	constexpr uint32_t btrfs_super_magic = 0x9123683e;
	struct statfs fs = {};
	return retried([&] { return fstatfs(dirfd, &fs); }) < 0 ||
	       static_cast<uint32_t>(fs.f_type) == btrfs_super_magic;
#else
	(void)dirfd;
	return true;
#endif
}

} // namespace

// A replace in progress: the target, the new file open at fd, and what its
// commit does. gen is the generation of the process that opened it through
// zv_replaceopen (0 inside zv_replacedata), the only one that may name or
// remove its file.
struct zv_replace {
	Target t;
	int fd = -1;
	unsigned flags = 0;
	mode_t mode = 0;      // a new target's, set-ID bits and all; 0600 over an old one
	bool unnamed = false; // fd has no name yet: it is linked in by the commit
	int err = 0;          // a write's failure, which the commit reports
	unsigned long gen = 0;
};

namespace {

// Opens r's new file unnamed, where the system offers it. Returns 0, an
// errno value, or -1 where it does not (no O_TMPFILE).
int new_unnamed(zv_replace *r)
{
#ifdef O_TMPFILE
	Target &t = r->t;
	if (zv::refused(t.dirfd, &t.mount) & zv::refused_tmpfile)
		return -1;
	// Unnamed, it may have the old file's permissions at once, mostly
	// sparing the commit a change of mode.
	mode_t mode = (t.exists ? t.sb.st_mode : r->mode) & permissions;
	r->fd = retried(
	    [&] { return openat(t.dirfd, ".", O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, mode); });
	if (r->fd < 0 && errno == EOPNOTSUPP)
		zv::refuse(t.dirfd, &t.mount, zv::refused_tmpfile);
	if (r->fd < 0)
		// Kernels without O_TMPFILE see a directory opened for writing.
		return errno == EOPNOTSUPP || errno == EISDIR ? -1 : errno;
	r->unnamed = true;
	return 0;
#else
	(void)r;
	return -1;
#endif
}

// Creates a file under t's temporary name, exclusively, at *fd. Catchable
// signals are blocked while it is created, so that the create cannot report
// EINTR after making the name (as FUSE and NFS may) and leave that name
// behind.
int new_named(Target *t, mode_t mode, int *fd)
{
	sigset_t all;
	sigset_t old;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &old);
	for (unsigned attempt = 0; attempt < max_attempts; attempt++) {
		vary_name(t, attempt);
		*fd = retried([&] {
			return openat(t->dirfd, t->tmp,
			              O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
		});
		if (*fd >= 0 || errno != EEXIST)
			break;
	}
	int err = *fd >= 0 ? 0 : errno;
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (err)
		return err;
	t->named = true;
	return 0;
}

#ifdef O_TMPFILE
// Whether the last unnamed file was named through /proc rather than by
// AT_EMPTY_PATH, which Linux before 6.10 allows only the privileged: the way
// that worked is tried first, the other only where it says ENOENT.
std::atomic<bool> link_by_proc{false};

int link_by(Target *t, int fd, bool by_proc)
{
	if (!by_proc)
		return retried([&] { return linkat(fd, "", t->dirfd, t->tmp, AT_EMPTY_PATH); });
	ProcPath proc = proc_path(fd);
	return retried(
	    [&] { return linkat(AT_FDCWD, proc.text, t->dirfd, t->tmp, AT_SYMLINK_FOLLOW); });
}
#endif

// Names the unnamed file at fd t->tmp, by the descriptor itself or by the
// calling thread's descriptor in /proc. Returns 0, an errno value, or -1
// where neither works (no /proc, and a kernel that lets only privileged
// processes link a descriptor).
int link_unnamed(Target *t, int fd)
{
#ifdef O_TMPFILE
	bool by_proc = link_by_proc.load(std::memory_order_relaxed);
	for (unsigned attempt = 0; attempt < max_attempts; attempt++) {
		vary_name(t, attempt);
		int r = link_by(t, fd, by_proc);
		if (r < 0 && errno == ENOENT) {
			r = link_by(t, fd, !by_proc);
			if (r == 0) {
				by_proc = !by_proc;
				link_by_proc.store(by_proc, std::memory_order_relaxed);
			}
		}
		if (r == 0) {
			t->named = true;
			return 0;
		}
		if (errno == ENOENT)
			return -1;
		if (errno != EEXIST)
			return errno;
	}
	return EEXIST;
#else
	(void)t;
	(void)fd;
	return -1;
#endif
}

// Where the unnamed file cannot be named: copies it into a file created
// under the temporary name, which stands for it from then on.
int copy_to_named(zv_replace *r)
{
	constexpr size_t chunk = size_t{1} << 20;
	int to = -1;
	if (int err = new_named(&r->t, r->mode & permissions, &to))
		return err;
	int err = 0;
	auto *buf = static_cast<char *>(malloc(chunk));
	if (!buf)
		err = ENOMEM;
	for (off_t at = 0; buf;) {
		ssize_t n = retried([&] { return pread(r->fd, buf, chunk, at); });
		if (n <= 0) {
			err = n < 0 ? errno : 0;
			break;
		}
		if (net_write(to, buf, static_cast<size_t>(n)) < 0) {
			err = errno;
			break;
		}
		at += n;
	}
	free(buf);
	close(r->fd);
	r->fd = to;
	r->unnamed = false;
	return err;
}

// RENAME_NOREPLACE, which not every C library's headers name.
constexpr unsigned rename_noreplace = 1;

// Puts the temporary name's file at t's name: over what is there, or with
// ZV_EXCL only where nothing is (EEXIST), by a rename that replaces nothing
// or, where the file system has none, a link and the temporary name's
// removal.
int publish(Target *t, unsigned flags)
{
	if (!(flags & ZV_EXCL)) {
		if (retried([&] { return renameat(t->dirfd, t->tmp, t->dirfd, t->base); }) < 0)
			return errno;
		t->named = false;
		return 0;
	}
#if defined(__linux__) && defined(SYS_renameat2)
	if (retried([&] {
		    return syscall(SYS_renameat2, t->dirfd, t->tmp, t->dirfd, t->base,
		                   rename_noreplace);
	    }) == 0) {
		t->named = false;
		return 0;
	}
	if (errno != EINVAL && errno != ENOSYS)
		return errno;
#else
	(void)rename_noreplace;
#endif
	if (retried([&] { return linkat(t->dirfd, t->tmp, t->dirfd, t->base, 0); }) < 0)
		return errno;
	retried([&] { return unlinkat(t->dirfd, t->tmp, 0); });
	t->named = false;
	return 0;
}

// Fills r for filename and opens its new file: unnamed where the system
// offers it, else under the temporary name. On failure, what is allocated
// is in r, for release. The order of flags and mode is the interface's.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int open_replace(zv_replace *r, const char *filename, unsigned flags, mode_t mode)
{
	r->flags = flags;
	if (int err = find_target(filename, (flags & ZV_EXCL) != 0, &r->t))
		return err;
	// An existing file's mode is set once the contents are in.
	r->mode = r->t.exists ? 0600 : mode & 07777;
	int ret = new_unnamed(r);
	// Should the named file fail where a refusal was remembered, the next
	// save asks for the unnamed one again.
	if (ret == -1 && (ret = new_named(&r->t, r->mode & permissions, &r->fd)) != 0)
		zv::forget(r->t.mount, zv::refused_tmpfile);
	return ret;
}

// Under ZV_NOSYNC, the data goes to the disk before the name moves, with no
// cache flush: otherwise writeback may catch the file half written and commit
// the name with a partial size, a short file after a power cut.
int write_out(int fd)
{
#ifdef SYNC_FILE_RANGE_WRITE
	unsigned all =
	    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
	if (retried([&] { return sync_file_range(fd, 0, 0, all); }) < 0 && errno != ENOSYS &&
	    errno != EINVAL && errno != ESPIPE)
		return errno;
#else
	(void)fd;
#endif
	return 0;
}

// Gives a new file the set-ID and sticky bits of r's mode (none over an old
// file, 0600). Its permission bits stay what the create made of them: less
// the umask, or under the directory's default ACL.
int add_special_bits(zv_replace *r)
{
	mode_t special = r->mode & ~permissions;
	struct stat sb = {};
	if (!special)
		return 0;
	if (fstat(r->fd, &sb) < 0)
		return errno;
	if (retried([&] { return fchmod(r->fd, (sb.st_mode & permissions) | special); }) < 0)
		return errno;
	return 0;
}

// Readies r's new file for its name: the old file's owner and access, where
// there is one, and under ZV_NOSYNC the data written out. Written out before
// the link, the data keeps a killed process's temporary name to the short
// span from the link to the rename.
int settle(zv_replace *r)
{
	if (r->t.exists)
		if (int err = keep_access(r->fd, &r->t))
			return err;
	if (int err = add_special_bits(r))
		return err;
	return r->flags & ZV_NOSYNC ? write_out(r->fd) : 0;
}

} // namespace

// A name already taken fails before the syncs; the rename that replaces
// nothing is still the check that holds against a racing commit.
int zv::commit_check(const zv_replace *r)
{
	if (r->err)
		return r->err;
	struct stat sb = {};
	if ((r->flags & ZV_EXCL) && fstatat(r->t.dirfd, r->t.base, &sb, AT_SYMLINK_NOFOLLOW) == 0)
		return EEXIST;
	return 0;
}

int zv::commit_settle(zv_replace *r)
{
	return settle(r);
}

// An unnamed file is synced before its link, which keeps the temporary name
// a killed process leaves to the span from the link to the rename, except
// where the file system needs it synced once named (btrfs) or the last could
// not be linked.
bool zv::syncs_unnamed(const zv_replace *r)
{
	return !(r->flags & ZV_NOSYNC) && r->unnamed &&
	       !links_refused.load(std::memory_order_relaxed) && !syncs_named(r->t.dirfd);
}

// A copy made to have a name is not synced: *synced is cleared.
int zv::commit_link(zv_replace *r, bool *synced)
{
	if (!r->unnamed)
		return 0;
	int ret = link_unnamed(&r->t, r->fd);
	links_refused.store(ret == -1, std::memory_order_relaxed);
	if (ret == -1) {
		ret = copy_to_named(r);
		if (!ret)
			ret = settle(r);
		*synced = false;
	}
	return ret;
}

// NFS and FUSE may report a write's failure only here. Interrupted, the
// close has released the descriptor (Linux) but may not have written the
// data back: a failure too.
int zv::commit_close(zv_replace *r)
{
	int fd = r->fd;
	r->fd = -1;
	return close(fd) < 0 ? errno : 0;
}

int zv::commit_publish(zv_replace *r)
{
	return publish(&r->t, r->flags);
}

namespace {

// Makes r's file the contents of its target: settled, synced, named, put at
// the name, the directory synced.
int commit(zv_replace *r)
{
	bool durable = !(r->flags & ZV_NOSYNC);
	if (int err = zv::commit_check(r))
		return err;
	if (int err = settle(r))
		return err;
	bool synced = zv::syncs_unnamed(r);
	if (synced && zv::sync_fd(r->fd) < 0)
		return errno;
	if (int err = zv::commit_link(r, &synced))
		return err;
	if (durable && !synced && zv::sync_fd(r->fd) < 0)
		return errno;
	if (int err = zv::commit_close(r))
		return err;
	if (int err = publish(&r->t, r->flags))
		return err;
	if (durable && zv::sync_fd(r->t.dirfd) < 0)
		return errno;
	return 0;
}

// Whether r was opened by this process, not the one it was forked from.
bool ours(const zv_replace *r)
{
	return r->gen == 0 || r->gen == generation();
}

// Releases what r holds; its temporary name goes too, unless another
// process (the child of a fork) holds r.
void release(zv_replace *r)
{
	Target &t = r->t;
	if (t.named && ours(r))
		retried([&] { return unlinkat(t.dirfd, t.tmp, 0); });
	if (r->fd >= 0)
		close(r->fd);
	if (t.dirfd >= 0)
		close(t.dirfd);
	free(t.path);
	free(t.tmp);
	free(t.acl);
}

// The order of size and flags is the interface's.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int replace(const char *filename, const void *buf, size_t size, unsigned flags)
{
	if (flags & ~ZV_NOSYNC)
		return EINVAL;
	zv_replace r{};
	int ret = open_replace(&r, filename, flags, 0640);
	if (!ret && net_write(r.fd, buf, size) < 0)
		ret = errno;
	if (!ret)
		ret = commit(&r);
	release(&r);
	return ret;
}

} // namespace

const char *zv::replace_base(const zv_replace *r)
{
	return r->t.base;
}

int zv::replace_dirfd(const zv_replace *r)
{
	return r->t.dirfd;
}

unsigned zv::replace_flags(const zv_replace *r)
{
	return r->flags;
}

bool zv::replace_ours(const zv_replace *r)
{
	return ours(r);
}

void zv::replace_free(zv_replace *r)
{
	release(r);
	free(r);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
extern "C" int zv_replacedata(const char *filename, const void *buf, size_t size, unsigned flags)
{
	return whole([&] { return replace(filename, buf, size, flags); });
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
extern "C" int zv_replaceopen(const char *filename, unsigned flags, mode_t mode, zv_replace **r)
{
	*r = nullptr;
	return whole([&] {
		if (flags & ~(ZV_NOSYNC | ZV_EXCL))
			return EINVAL;
		auto *h = static_cast<zv_replace *>(malloc(sizeof(zv_replace)));
		if (!h)
			return ENOMEM;
		new (h) zv_replace{};
		h->gen = generation();
		int ret = open_replace(h, filename, flags, mode);
		if (ret) {
			release(h);
			free(h);
			return ret;
		}
		*r = h;
		return 0;
	});
}

extern "C" int zv_replacefd(const zv_replace *r)
{
	return r->fd;
}

extern "C" int zv_replacewrite(zv_replace *r, const void *buf, size_t size)
{
	return whole([&] {
		// The child of a fork would write into the parent's file.
		if (!ours(r))
			return EPERM;
		if (!r->err && net_write(r->fd, buf, size) < 0)
			r->err = errno;
		return r->err;
	});
}

extern "C" int zv_replacecommit(zv_replace *r)
{
	return whole([&] {
		int ret = ours(r) ? commit(r) : EPERM;
		zv::replace_free(r);
		return ret;
	});
}

extern "C" void zv_replaceabort(zv_replace *r)
{
	if (!r)
		return;
	int err = errno;
	whole([&] {
		zv::replace_free(r);
		return 0;
	});
	errno = err;
}
