// SPDX-License-Identifier: MIT
// The old file's access: its owner, group, mode and access ACL, read by name
// or by one open, and given to the new file without ever widening it. Calls
// the protected rule (target.cpp) and what a mount refused (refusals.cpp).
#include "replace.h"

#include "open.h"
#include "xattr_at.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <atomic>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

namespace zv {

#ifdef __linux__
namespace {

// The access ACL as the kernel stores it: a 4-byte version, then 8-byte
// entries of tag, permissions and id, all little-endian.
const char acl_attr[] = "system.posix_acl_access";
constexpr size_t acl_header = 4, acl_entry = 8;
// Reads of an open file's ACL, each between two looks at it, before its
// change time moving under them is taken for a swap.
constexpr int max_rereads = 3;
constexpr unsigned acl_group_obj = 0x04, acl_mask = 0x10;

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
ssize_t get_attr(Get get, Buffer *value)
{
	for (int tries = 0; tries < 3; tries++) {
		ssize_t len = get(nullptr, 0);
		if (len <= 0)
			return len;
		char *old = value->release();
		auto *grown = static_cast<char *>(realloc(old, static_cast<size_t>(len)));
		if (!grown) {
			value->reset(old);
			errno = ENOMEM;
			return -1;
		}
		value->reset(grown);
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
ssize_t read_acl(int fd, Buffer *acl)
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

} // namespace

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
	// A look after the ACL's read that shows only the change time moved (as
	// the file's unlink by another save's rename moves it) reads the ACL
	// again; another change is a swap, for the caller's next look.
	for (int reads = 0; !err; reads++) {
		t->acl_len = read_acl(fd, &t->acl);
		if (fstat(fd, &again) < 0) {
			err = errno;
		} else if (unchanged(again, sb)) {
			t->sb = again;
			break;
		} else if (reads == max_rereads || again.st_uid != sb.st_uid ||
		           again.st_gid != sb.st_gid || again.st_mode != sb.st_mode) {
			err = EAGAIN;
		}
		sb = again;
	}
	close(fd);
	return err;
}

namespace {

// Gives fd the ACL that t's old file had, or none where it had none (a
// directory's default ACL gives the new file one) or it could not be read.
// Where the file system or the namespace's ID map refuses the ACL, the
// mode's group bits, already narrowed to the ACL's group entry, stand; a
// file system that refuses ACLs is remembered.
int keep_acl(int fd, Target *t)
{
	if (t->acl_len > 0) {
		if (retried([&] {
			    return fsetxattr(fd, acl_attr, t->acl.get(),
			                     static_cast<size_t>(t->acl_len), 0);
		    }) == 0)
			return 0;
		if (errno != ENOTSUP && errno != EPERM && errno != EINVAL)
			return errno;
	}
	if (zv::refused(t->dirfd, &t->mount) & zv::refused_acl)
		return 0;
	// Asked first, since only a default ACL gives a new file one: removing
	// none still costs ext4 a journal handle.
	ssize_t len = retried([&] { return fgetxattr(fd, acl_attr, nullptr, 0); });
	if (len < 0 && errno == ENODATA)
		return 0;
	if ((len >= 0 || errno != ENOTSUP) &&
	    (retried([&] { return fremovexattr(fd, acl_attr); }) == 0 || errno == ENODATA))
		return 0;
	if (errno != ENOTSUP)
		return errno;
	zv::refuse(t->dirfd, &t->mount, zv::refused_acl);
	return 0;
}

} // namespace

#else
// Without ACLs the one look at the name gave all there is.
int read_access(Target *)
{
	return 0;
}
#endif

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
	auto denied = [] { return errno == EPERM || errno == EINVAL; };
	// What the new file already has needs no call; unknown, it gets both.
	struct stat now = {};
	// fd is open: the analyzer takes a failed create that leaves errno 0
	// for a success with no descriptor.
	// NOLINTNEXTLINE(clang-analyzer-unix.StdCLibraryFunctions)
	bool owned = fstat(fd, &now) == 0 && now.st_uid == sb.st_uid && now.st_gid == sb.st_gid;

	if (!owned && retried([&] { return fchown(fd, sb.st_uid, sb.st_gid); }) < 0) {
		if (!denied())
			return errno;
		if (retried([&] { return fchown(fd, static_cast<uid_t>(-1), sb.st_gid); }) < 0) {
			if (!denied())
				return errno;
			group_kept = false;
		}
	}
#ifdef __linux__
	if (t->acl_len > 0)
		mode = (mode & ~mode_t{S_IRWXG}) |
		       acl_group_bits(t->acl.get(), static_cast<size_t>(t->acl_len), !group_kept);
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

} // namespace zv
