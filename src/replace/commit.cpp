// SPDX-License-Identifier: MIT
// The commit: the old file's access given, the data written out or synced,
// the new file named and published at the target (the exclusive way too),
// the directory synced; then the release. Its phases are zv_replacecommitv's
// too. Calls access.cpp, newfile.cpp and process.cpp.
#include "replace.h"

#include "fs_magic.h"
#include "open.h"
#include "zv.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace zv {

// Flushes fd's file to the drive: where fsync leaves it in the drive's
// cache (macOS), by F_FULLFSYNC, or fsync where the file system has no
// such flush.
int sync_fd(int fd)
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
// the file system cannot be told, it is. Its magic goes to *fs.
bool syncs_named(int dirfd, int64_t *fs)
{
#ifdef __linux__
	*fs = fs_magic(dirfd);
	return *fs < 0 || *fs == BTRFS_SUPER_MAGIC;
#else
	(void)dirfd;
	(void)fs;
	return true;
#endif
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
		if (retried([&] { return renameat(t->dirfd, t->tmp.get(), t->dirfd, t->base); }) <
		    0)
			return errno;
		t->named = false;
		return 0;
	}
#if defined(__linux__) && defined(SYS_renameat2)
	if (retried([&] {
		    return syscall(SYS_renameat2, t->dirfd, t->tmp.get(), t->dirfd, t->base,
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
	if (retried([&] { return linkat(t->dirfd, t->tmp.get(), t->dirfd, t->base, 0); }) < 0)
		return errno;
	retried([&] { return unlinkat(t->dirfd, t->tmp.get(), 0); });
	t->named = false;
	return 0;
}

} // namespace

// Under ZV_NOSYNC but not ZV_LAZY, the data goes to the disk before the name
// moves, with no cache flush: otherwise writeback may catch the file half
// written and commit the name with a partial size, a short file after a
// power cut. Without wait, the write-out is only started.
int write_out(int fd, bool wait)
{
#ifdef SYNC_FILE_RANGE_WRITE
	unsigned how =
	    wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
	         : SYNC_FILE_RANGE_WRITE;
	if (retried([&] { return sync_file_range(fd, 0, 0, how); }) < 0 && errno != ENOSYS &&
	    errno != EINVAL && errno != ESPIPE)
		return errno;
#else
	(void)fd;
	(void)wait;
#endif
	return 0;
}

namespace {

// Gives a new file the set-ID and sticky bits of r's mode (none over an old
// file, 0600). Its permission bits stay what the create made of them: less
// the umask, or under the directory's default ACL.
int add_special_bits(zv_replace *r)
{
	mode_t special = r->mode & ~permissions;
	struct stat sb = {};
	if (!special)
		return 0;
	// fd is open: the analyzer takes a failed create that leaves errno 0
	// for a success with no descriptor.
	// NOLINTNEXTLINE(clang-analyzer-unix.StdCLibraryFunctions)
	if (fstat(r->fd, &sb) < 0)
		return errno;
	if (retried([&] { return fchmod(r->fd, (sb.st_mode & permissions) | special); }) < 0)
		return errno;
	return 0;
}

} // namespace

// Readies r's new file for its name: the old file's owner and access, where
// there is one, and under ZV_NOSYNC (not ZV_LAZY) the data written out.
// Written out before the link, the data keeps a killed process's temporary
// name to the short span from the link to the rename.
int commit_settle(zv_replace *r)
{
	if (r->t.exists)
		if (int err = keep_access(r->fd, &r->t))
			return err;
	if (int err = add_special_bits(r))
		return err;
	return (r->flags & (ZV_NOSYNC | ZV_LAZY)) == ZV_NOSYNC ? write_out(r->fd, true) : 0;
}

// A name already taken fails before the syncs; the rename that replaces
// nothing is still the check that holds against a racing commit.
int commit_check(const zv_replace *r)
{
	if (r->err)
		return r->err;
	struct stat sb = {};
	if ((r->flags & ZV_EXCL) && fstatat(r->t.dirfd, r->t.base, &sb, AT_SYMLINK_NOFOLLOW) == 0)
		return EEXIST;
	return 0;
}

// An unnamed file is synced before its link, which keeps the temporary name
// a killed process leaves to the span from the link to the rename, except
// where the file system needs it synced once named (btrfs) or the last could
// not be linked.
bool syncs_unnamed(const zv_replace *r, int64_t *fs)
{
	return !(r->flags & ZV_NOSYNC) && r->unnamed &&
	       !links_refused.load(std::memory_order_relaxed) && !syncs_named(r->t.dirfd, fs);
}

// A copy made to have a name is not synced: *synced is cleared.
int commit_link(zv_replace *r, bool *synced)
{
	if (!r->unnamed)
		return 0;
	int ret = link_unnamed(&r->t, r->fd);
	links_refused.store(ret == -1, std::memory_order_relaxed);
	if (ret == -1) {
		ret = copy_to_named(r);
		if (!ret)
			ret = commit_settle(r);
		*synced = false;
	}
	return ret;
}

// NFS and FUSE may report a write's failure only here. Interrupted, the
// close has released the descriptor (Linux) but may not have written the
// data back: a failure too.
int commit_close(zv_replace *r)
{
	int fd = r->fd;
	r->fd = -1;
	return close(fd) < 0 ? errno : 0;
}

int commit_publish(zv_replace *r)
{
	return publish(&r->t, r->flags);
}

// Makes r's file the contents of its target: settled, synced, named, put at
// the name, the directory synced.
int commit(zv_replace *r)
{
	if (r->in_place)
		return commit_in_place(r);
	bool durable = !(r->flags & ZV_NOSYNC);
	if (int err = commit_check(r))
		return err;
	if (int err = commit_settle(r))
		return err;
	int64_t fs = 0;
	bool synced = syncs_unnamed(r, &fs);
	if (synced && sync_fd(r->fd) < 0)
		return errno;
	if (int err = commit_link(r, &synced))
		return err;
	if (durable && !synced && sync_fd(r->fd) < 0)
		return errno;
	if (int err = commit_close(r))
		return err;
	if (int err = publish(&r->t, r->flags))
		return err;
	if (durable && sync_fd(r->t.dirfd) < 0)
		return errno;
	return 0;
}

// Closes what r holds open; its temporary name goes too, unless another
// process (the child of a fork) holds r. r's buffers go with r.
void release(zv_replace *r)
{
	Target &t = r->t;
	if (t.named && ours(r))
		retried([&] { return unlinkat(t.dirfd, t.tmp.get(), 0); });
	if (r->fd >= 0)
		close(r->fd);
	if (t.dirfd >= 0)
		close(t.dirfd);
}

// Releases a zv_replace from zv_replaceopen: what it holds, then the block
// it was constructed in.
void dispose(zv_replace *r)
{
	release(r);
	r->~zv_replace();
	free(r);
}

} // namespace zv
