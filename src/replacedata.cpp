// SPDX-License-Identifier: MIT
#include "zv.h"

#include "net.h"
#include "open.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

using zv::net_write;
using zv::open_file;

namespace {

// Links followed before giving up with ELOOP, as Linux does for a path.
constexpr int max_hops = 40;
// Temporary names tried before giving up with EEXIST.
constexpr unsigned max_attempts = 100;
// Room left in a temporary name for ".", ".zv-" and six characters.
constexpr size_t max_base = 200;
constexpr size_t unique_len = 6;

// The file a replace writes: the path after its links are followed, its
// directory, and the temporary name beside it, whose last six characters
// vary per try. All three come from malloc.
struct Target {
	char *path;
	char *dir;
	char *tmp;
	size_t tmp_len;
	struct stat sb;
	bool exists;
};

// Length of path up to and including its last slash; 0 if it has none.
size_t prefix_len(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// n bytes of a, then b, in one block from malloc.
char *concat(const char *a, size_t n, const char *b)
{
	size_t m = strlen(b);
	auto *s = static_cast<char *>(malloc(n + m + 1));
	if (!s)
		return nullptr;
	memcpy(s, a, n);
	memcpy(s + n, b, m + 1);
	return s;
}

// Where the link at path leads, resolved against the link's directory;
// size is the length its lstat gave (0 where the file system does not say).
char *follow_link(const char *path, off_t size)
{
	size_t cap = size > 0 ? static_cast<size_t>(size) + 1 : 256;
	char *link = nullptr;
	for (;;) {
		auto *grown = static_cast<char *>(realloc(link, cap));
		if (!grown)
			break;
		link = grown;
		ssize_t n = readlink(path, link, cap);
		if (n < 0)
			break;
		if (static_cast<size_t>(n) < cap) {
			link[n] = '\0';
			if (link[0] == '/')
				return link;
			char *joined = concat(path, prefix_len(path), link);
			free(link);
			return joined;
		}
		cap *= 2;
	}
	int err = errno;
	free(link);
	errno = err;
	return nullptr;
}

// Follows the links that filename's last component names, as open would,
// until it reaches a file, a directory or nothing, and sets t->path.
int follow(const char *filename, Target *t)
{
	char *path = strdup(filename);
	int ret = ELOOP;

	if (!path)
		return ENOMEM;
	for (int hops = 0; hops <= max_hops; hops++) {
		if (lstat(path, &t->sb) < 0) {
			ret = errno;
			if (ret != ENOENT)
				break;
			t->exists = false;
			t->path = path;
			return 0;
		}
		if (S_ISDIR(t->sb.st_mode)) {
			ret = EISDIR;
			break;
		}
		if (!S_ISLNK(t->sb.st_mode)) {
			// A rename would put a plain file where a FIFO, socket or
			// device was, not write to it.
			if (!S_ISREG(t->sb.st_mode)) {
				ret = EINVAL;
				break;
			}
			t->exists = true;
			t->path = path;
			return 0;
		}
		char *next = follow_link(path, t->sb.st_size);
		if (!next) {
			ret = errno;
			break;
		}
		free(path);
		path = next;
	}
	free(path);
	return ret;
}

// Fills t for filename. What it allocated is in t, even on failure.
int find_target(const char *filename, Target *t)
{
	static const char tail[] = ".zv-XXXXXX";

	if (!*filename)
		return ENOENT;
	if (int err = follow(filename, t))
		return err;
	size_t dir = prefix_len(t->path);
	const char *base = t->path + dir;
	size_t base_len = strnlen(base, max_base);
	t->dir = dir == 0 ? strdup(".") : dir == 1 ? strdup("/") : strndup(t->path, dir - 1);
	t->tmp_len = dir + 1 + base_len + sizeof tail - 1;
	t->tmp = static_cast<char *>(malloc(t->tmp_len + 1));
	if (!t->dir || !t->tmp)
		return ENOMEM;
	char *p = t->tmp;
	p = static_cast<char *>(memcpy(p, t->path, dir)) + dir;
	*p++ = '.';
	p = static_cast<char *>(memcpy(p, base, base_len)) + base_len;
	memcpy(p, tail, sizeof tail);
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
	             static_cast<uint64_t>(getpid()) << 40 ^ reinterpret_cast<uintptr_t>(&ts) ^
	             uint64_t { attempt } * 0x9e3779b97f4a7c15U;
	x = (x ^ x >> 31) * 0xbf58476d1ce4e5b9U;
	x ^= x >> 29;
	char *end = t->tmp + t->tmp_len - unique_len;
	for (size_t i = 0; i < unique_len; i++, x /= sizeof digits - 1)
		end[i] = digits[x % (sizeof digits - 1)];
}

// Opens a new, exclusive file under t->tmp.
int open_named(Target *t, mode_t mode)
{
	for (unsigned attempt = 0; attempt < max_attempts; attempt++) {
		vary_name(t, attempt);
		int fd = open_file(t->tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	errno = EEXIST;
	return -1;
}

// Opens the file that will take the target's place: unnamed where the
// system can, so that nothing is left if the process dies. *named tells
// whether t->tmp names it.
int open_temp(Target *t, mode_t mode, bool *named)
{
	int fd;

	*named = false;
#ifdef O_TMPFILE
	fd = open_file(t->dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
	// Kernels without O_TMPFILE see a directory opened for writing.
	if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR))
		return fd;
#endif
	fd = open_named(t, mode);
	*named = fd >= 0;
	return fd;
}

#ifdef O_TMPFILE
int link_once(int fd, const char *proc, const char *tmp)
{
	if (linkat(AT_FDCWD, proc, AT_FDCWD, tmp, AT_SYMLINK_FOLLOW) == 0)
		return 0;
	// Without /proc, only a privileged process may link a descriptor.
	if (errno == ENOENT && linkat(fd, "", AT_FDCWD, tmp, AT_EMPTY_PATH) == 0)
		return 0;
	return errno;
}
#endif

// Gives the unnamed file fd the name t->tmp, to be renamed over the target.
int link_temp(int fd, Target *t)
{
#ifdef O_TMPFILE
	char proc[32];
	(void)snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	for (unsigned attempt = 0; attempt < max_attempts; attempt++) {
		vary_name(t, attempt);
		int err = link_once(fd, proc, t->tmp);
		if (err != EEXIST)
			return err;
	}
	return EEXIST;
#else
	(void)fd;
	(void)t;
	return EOPNOTSUPP;
#endif
}

// Gives the new file the old one's owner and group, where this process may
// (root, or the owner giving it to one of its groups), and its mode. The
// mode comes last: a change of owner clears the set-user-ID bit.
int keep_owner_and_mode(int fd, const struct stat &sb)
{
	if (fchown(fd, sb.st_uid, sb.st_gid) < 0) {
		if (errno != EPERM)
			return errno;
		if (fchown(fd, static_cast<uid_t>(-1), sb.st_gid) < 0 && errno != EPERM)
			return errno;
	}
	if (fchmod(fd, sb.st_mode & 07777) < 0)
		return errno;
	return 0;
}

// Puts the new contents in fd, with the old file's owner and mode, synced
// if asked.
int fill(int fd, const Target &t, const void *buf, size_t size, bool durable)
{
	if (net_write(fd, buf, size) < 0)
		return errno;
	if (t.exists) {
		if (int err = keep_owner_and_mode(fd, t.sb))
			return err;
	}
	if (durable && fsync(fd) < 0)
		return errno;
	return 0;
}

// The order of size and flags is the interface's.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int replace(const char *filename, const void *buf, size_t size, unsigned flags)
{
	bool durable = flags & ZV_SYNC;
	bool named = false; // t.tmp names the new file, to be removed on failure
	int fd = -1;
	int dirfd = -1;
	Target t{};
	int ret;

	if (flags & ~ZV_SYNC)
		return EINVAL;
	ret = find_target(filename, &t);
	if (ret)
		goto out;
	// Opened first, so that a directory that cannot be synced fails the
	// call before anything changes.
	if (durable) {
		dirfd = open_file(t.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dirfd < 0) {
			ret = errno;
			goto out;
		}
	}
	// An existing file's mode is set once the contents are in; a new file
	// gets 0640 less the umask from the start.
	fd = open_temp(&t, t.exists ? 0600 : 0640, &named);
	if (fd < 0) {
		ret = errno;
		goto out;
	}
	ret = fill(fd, t, buf, size, durable);
	if (ret)
		goto out;
	if (!named) {
		ret = link_temp(fd, &t);
		if (ret)
			goto out;
		named = true;
	}
	if (rename(t.tmp, t.path) < 0) {
		ret = errno;
		goto out;
	}
	named = false;
	if (durable && fsync(dirfd) < 0)
		ret = errno;
out:
	if (named)
		unlink(t.tmp);
	if (fd >= 0)
		close(fd);
	if (dirfd >= 0)
		close(dirfd);
	free(t.path);
	free(t.dir);
	free(t.tmp);
	return ret;
}

} // namespace

// A replace runs whole: a cancellation point inside it must not end the
// thread with a descriptor open or a temporary name left behind. Only regular
// files are replaced, so no call in it waits on another process; a pending
// cancel acts at the caller's next cancellation point.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
extern "C" int zv_replacedata(const char *filename, const void *buf, size_t size, unsigned flags)
{
	int old;

	pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
	int ret = replace(filename, buf, size, flags);
	pthread_setcancelstate(old, nullptr);
	return ret;
}
