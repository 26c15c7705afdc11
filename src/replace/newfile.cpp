// SPDX-License-Identifier: MIT
// The new file: unnamed where the system offers it, else under the temporary
// name; the link that names an unnamed one, or the copy where none can. Calls
// the temporary name (target.cpp) and what a mount refused (refusals.cpp).
#include "replace.h"

#include "net.h"
#include "open.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace zv {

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
			return openat(t->dirfd, t->tmp.get(),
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

namespace {

#ifdef O_TMPFILE
// Whether the last unnamed file was named through /proc rather than by
// AT_EMPTY_PATH, which Linux before 6.10 allows only the privileged: the way
// that worked is tried first, the other only where it says ENOENT.
std::atomic<bool> link_by_proc{false};

int link_by(Target *t, int fd, bool by_proc)
{
	if (!by_proc)
		return retried(
		    [&] { return linkat(fd, "", t->dirfd, t->tmp.get(), AT_EMPTY_PATH); });
	ProcPath proc = proc_path(fd);
	return retried(
	    [&] { return linkat(AT_FDCWD, proc.text, t->dirfd, t->tmp.get(), AT_SYMLINK_FOLLOW); });
}
#endif

} // namespace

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

} // namespace zv
