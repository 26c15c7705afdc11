// SPDX-License-Identifier: MIT
// ZV_INPLACE: where the name cannot be replaced, the file it names is
// written through, as any program's open of it for writing would; nothing of
// the replace's promise holds. Calls target.cpp and commit.cpp.
#include "replace.h"

#include "open.h"
#include "zv.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

// Opens for writing, at t's place, the file the resolve reached: a link in
// /proc followed by the kernel, any other name only where it still holds the
// file looked at (EAGAIN), following no link. The protected rule holds for
// every kind of file. A regular file is truncated once the open shows it is
// one; a FIFO's open waits for a reader.
int open_in_place(zv_replace *r, bool link)
{
	const Target &t = r->t;
	if (int err = may_use(t, t.sb.st_uid))
		return err;
	int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW);
	r->fd = retried([&] { return openat(t.dirfd, t.base, flags); });
	if (r->fd < 0)
		return errno;
	r->in_place = true;
	struct stat sb = {};
	if (fstat(r->fd, &sb) < 0)
		return errno;
	if (!link && (sb.st_ino != t.sb.st_ino || sb.st_dev != t.sb.st_dev))
		return EAGAIN;
	r->regular = S_ISREG(sb.st_mode);
	if (r->regular && retried([&] { return ftruncate(r->fd, 0); }) < 0)
		return errno;
	return 0;
}

// Where the resolve failed with err because no rename can replace the name
// (a FIFO, socket or device; a link in /proc), opens its file in place.
int resolved_in_place(zv_replace *r, int err)
{
	mode_t type = r->t.sb.st_mode & S_IFMT;
	bool link = err == ELOOP && type == S_IFLNK && may_follow(r->t) == ELOOP;
	bool special = err == EINVAL &&
	               (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK);
	return link || special ? open_in_place(r, link) : err;
}

// Ends a write in place: the first failure of the writes, the sync (of a
// regular file, unless ZV_NOSYNC) and the close. Nothing is undone.
int commit_in_place(zv_replace *r)
{
	if (r->err)
		return r->err;
	if (r->regular && !(r->flags & ZV_NOSYNC) && sync_fd(r->fd) < 0)
		return errno;
	int fd = r->fd;
	r->fd = -1;
	return close(fd) < 0 ? errno : 0;
}

} // namespace zv
