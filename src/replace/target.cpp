// SPDX-License-Identifier: MIT
// The name resolved once inside one directory: the walk of its links, the
// protected-link rules, magic links, the temporary name beside it. Calls the
// old file's access (access.cpp) for each regular file it comes to, and
// the process ID (process.cpp) for the temporary name.
#include "replace.h"

#include "fs_magic.h"
#include "open.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace zv {

namespace {

// Links followed before giving up with ELOOP, as Linux does for a path.
constexpr int max_hops = 40;
// Room left in a temporary name for ".", ".zv-" and six characters.
constexpr size_t max_base = 200;
constexpr size_t unique_len = 6;
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;
// Looks at a name that is swapped for something other than a regular file,
// or whose file's access changes while it is read, each time before giving
// up with EAGAIN.
constexpr int max_swaps = 3;

// Splits t->path into t's directory, opened, and t's name there. A name
// without a slash stays in t's directory, or the working directory for the
// first.
int enter(Target *t)
{
	char *slash = strrchr(t->path.get(), '/');
	const char *dir = ".";
	t->base = t->path.get();
	if (slash) {
		*slash = '\0';
		dir = slash == t->path.get() ? "/" : t->path.get();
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

} // namespace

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

namespace {

// Whether the caller holds CAP_FOWNER, which lifts a sticky directory's
// rule; root is taken to hold it where the capabilities cannot be read.
bool lifts_sticky()
{
#ifdef __linux__
	// capget's version 3 layout, stable since Linux 2.6.26, spelled here
	// as not every libc's headers (musl's) give it: a header of version and
	// pid, then effective, permitted and inheritable words, twice.
	constexpr uint32_t version_3 = 0x20080522;
	constexpr unsigned cap_fowner = 3;
	uint32_t head[2] = {version_3, 0};
	uint32_t caps[6] = {};
	if (syscall(SYS_capget, head, caps) == 0)
		return (caps[0] & 1U << cap_fowner) != 0;
#endif
	return geteuid() == 0;
}

} // namespace

// Whether the sticky bit of t's directory keeps a rename of the caller's
// from replacing t's file: neither the file nor the directory is its own.
bool rename_barred(const Target &t)
{
	uid_t self = geteuid();
	if (t.sb.st_uid == self)
		return false;
	struct stat dir = {};
	if (fstat(t.dirfd, &dir) < 0 || !(dir.st_mode & S_ISVTX) || dir.st_uid == self)
		return false;
	return !lifts_sticky();
}

// Whether the link at t's name may be followed. Its text is a path only
// outside /proc (there, /proc/PID/fd/N names an open file, whatever its text
// says), and the protected rule holds.
int may_follow(const Target &t)
{
#ifdef __linux__
	int64_t fs = fs_magic(t.dirfd);
	if (fs < 0)
		return errno;
	if (fs == PROC_SUPER_MAGIC)
		return ELOOP;
#endif
	return may_use(t, t.sb.st_uid);
}

namespace {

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
	t->path.reset(strdup(filename));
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
		Buffer next(read_link(*t, t->sb.st_size));
		if (!next)
			return errno;
		t->path = std::move(next);
		// An empty link leads nowhere, as the kernel has it.
		if (!*t->path)
			return ENOENT;
		if (int err = enter(t))
			return err;
	}
}

} // namespace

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
	t->tmp.reset(static_cast<char *>(malloc(t->tmp_len + 1)));
	if (!t->tmp)
		return ENOMEM;
	char *tmp = t->tmp.get();
	tmp[0] = '.';
	memcpy(tmp + 1, t->base, base_len);
	memcpy(tmp + 1 + base_len, tail, sizeof tail);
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
	char *end = t->tmp.get() + t->tmp_len - unique_len;
	for (size_t i = 0; i < unique_len; i++, x /= sizeof digits - 1)
		end[i] = digits[x % (sizeof digits - 1)];
}

} // namespace zv
