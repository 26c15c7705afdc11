// SPDX-License-Identifier: MIT
// The exported functions of the replace, whole and pieced, each run with
// cancellation disabled: open (resolve, new file), writes, commit, release.
// Calls newfile.cpp, target.cpp, commit.cpp and process.cpp.
#include "zv.h"

#include "net.h"
#include "replace.h"

#include <cerrno>
#include <cstdlib>
#include <new>

using zv::commit;
using zv::dispose;
using zv::find_target;
using zv::generation;
using zv::net_write;
using zv::new_named;
using zv::new_unnamed;
using zv::open_in_place;
using zv::ours;
using zv::permissions;
using zv::release;
using zv::rename_barred;
using zv::resolved_in_place;
using zv::whole;

namespace {

// Fills r for filename and opens its new file: unnamed where the system
// offers it, else under the temporary name. With ZV_INPLACE, a name that
// cannot be replaced, a regular file whose sticky directory bars the rename,
// or one in a directory that refuses the new file, is opened in place. On
// failure, what is allocated is in r, for release. The order of flags and
// mode is the interface's.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int open_replace(zv_replace *r, const char *filename, unsigned flags, mode_t mode)
{
	r->flags = flags & ZV_LAZY ? flags | ZV_NOSYNC : flags;
	if (int err = find_target(filename, (flags & ZV_EXCL) != 0, &r->t))
		return flags & ZV_INPLACE ? resolved_in_place(r, err) : err;
	if ((flags & ZV_INPLACE) && r->t.exists && rename_barred(r->t))
		return open_in_place(r, false);
	// An existing file's mode is set once the contents are in.
	r->mode = r->t.exists ? 0600 : mode & 07777;
	int ret = new_unnamed(r);
	// Should the named file fail where a refusal was remembered, the next
	// save asks for the unnamed one again.
	if (ret == -1) {
		ret = new_named(&r->t, r->mode & permissions, &r->fd);
		if (ret)
			zv::forget(r->t.mount, zv::refused_tmpfile);
	}
	if (ret == EACCES && (flags & ZV_INPLACE) && r->t.exists)
		return open_in_place(r, false);
	return ret;
}

// The order of size and flags is the interface's.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int replace(const char *filename, const void *buf, size_t size, unsigned flags)
{
	if (flags & ~(ZV_NOSYNC | ZV_LAZY | ZV_INPLACE))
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
		// ZV_EXCL asks for a new file, ZV_INPLACE writes an old one.
		if ((flags & ~(ZV_NOSYNC | ZV_LAZY | ZV_EXCL | ZV_INPLACE)) != 0 ||
		    (flags & (ZV_EXCL | ZV_INPLACE)) == (ZV_EXCL | ZV_INPLACE))
			return EINVAL;
		auto *h = static_cast<zv_replace *>(malloc(sizeof(zv_replace)));
		if (!h)
			return ENOMEM;
		new (h) zv_replace{};
		h->gen = generation();
		int ret = open_replace(h, filename, flags, mode);
		if (ret) {
			dispose(h);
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
		dispose(r);
		return ret;
	});
}

extern "C" void zv_replaceabort(zv_replace *r)
{
	if (!r)
		return;
	int err = errno;
	whole([&] {
		dispose(r);
		return 0;
	});
	errno = err;
}
