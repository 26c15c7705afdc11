// SPDX-License-Identifier: MIT
// zv_replacecommitv: many saves committed together, each phase of the commit
// over every save before the next. Calls commit.cpp, inplace.cpp and
// process.cpp.
#include "replace.h"

#include "fs_magic.h"
#include "open.h"
#include "zv.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using zv::commit_check;
using zv::commit_close;
using zv::commit_in_place;
using zv::commit_link;
using zv::commit_publish;
using zv::commit_settle;
using zv::dispose;
using zv::ours;
using zv::retried;
using zv::sync_fd;
using zv::syncs_unnamed;
using zv::write_out;

namespace {

// A save of the group, and how far it went.
struct Save {
	zv_replace *r;
	int err;
	bool durable;
	bool linked; // named before its sync, as its file system needs
	bool synced;
	bool published;
	struct stat dir;
	int64_t fs; // its file system's magic, 0 until asked
};

// A save in the group's order by name.
struct Sorted {
	Save *s;
};

// The group: its saves in their order, and sorted by file system, directory
// and name, which puts the saves of one file system, one directory and one
// name side by side.
struct Group {
	Save *saves;
	Sorted *sorted;
	size_t n;
};

// An in-place save has no directory of its own: it shares none.
bool same_fs(const Save &a, const Save &b)
{
	return a.r->in_place == b.r->in_place && a.dir.st_dev == b.dir.st_dev;
}

bool same_dir(const Save &a, const Save &b)
{
	return same_fs(a, b) && a.dir.st_ino == b.dir.st_ino;
}

// In-place saves, which move no name, go after the others.
int by_name(const Save &x, const Save &y)
{
	if (x.r->in_place || y.r->in_place)
		return x.r->in_place - y.r->in_place;
	if (x.dir.st_dev != y.dir.st_dev)
		return x.dir.st_dev < y.dir.st_dev ? -1 : 1;
	if (x.dir.st_ino != y.dir.st_ino)
		return x.dir.st_ino < y.dir.st_ino ? -1 : 1;
	return strcmp(x.r->t.base, y.r->t.base);
}

// qsort's comparator, whose two arguments are alike.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int sorted_by_name(const void *a, const void *b)
{
	return by_name(*static_cast<const Sorted *>(a)->s, *static_cast<const Sorted *>(b)->s);
}

// Orders saves by handle, which puts a handle given twice side by side.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int sorted_by_handle(const void *a, const void *b)
{
	const zv_replace *x = static_cast<const Sorted *>(a)->s->r;
	const zv_replace *y = static_cast<const Sorted *>(b)->s->r;
	std::less<const zv_replace *> less;
	return less(x, y) ? -1 : less(y, x) ? 1 : 0;
}

// The end of the run of sorted saves from at that share what same compares.
size_t run_end(const Group &g, size_t at, bool (*same)(const Save &, const Save &))
{
	size_t end = at + 1;
	while (end < g.n && same(*g.sorted[end].s, *g.sorted[at].s))
		end++;
	return end;
}

bool failed(const Group &g)
{
	return std::any_of(g.saves, g.saves + g.n, [](const Save &s) { return s.err != 0; });
}

// A handle given twice, each save's own checks, then the same name twice.
void check(Group *g)
{
	qsort(g->sorted, g->n, sizeof *g->sorted, sorted_by_handle);
	for (size_t i = 1; i < g->n; i++)
		if (g->sorted[i].s->r && g->sorted[i].s->r == g->sorted[i - 1].s->r)
			g->sorted[i - 1].s->err = g->sorted[i].s->err = EINVAL;
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (s.err)
			continue;
		if (!s.r)
			s.err = EINVAL;
		else if (!ours(s.r))
			s.err = EPERM;
		else if (int err = commit_check(s.r))
			s.err = err;
		else if (!s.r->in_place && fstat(s.r->t.dirfd, &s.dir) < 0)
			s.err = errno;
	}
	if (failed(*g))
		return;
	qsort(g->sorted, g->n, sizeof *g->sorted, sorted_by_name);
	for (size_t i = 1; i < g->n; i++)
		if (!g->sorted[i].s->r->in_place &&
		    by_name(*g->sorted[i - 1].s, *g->sorted[i].s) == 0)
			g->sorted[i - 1].s->err = g->sorted[i].s->err = EINVAL;
}

#ifdef __linux__
// Whether one syncfs makes every file written on a file system of magic fs
// durable, its data, its size and its cache flushed: the journaling file
// systems whose sync commits all, and nothing else (FUSE's may do nothing).
bool syncs_whole(int64_t fs)
{
	return fs == EXT4_SUPER_MAGIC || fs == XFS_SUPER_MAGIC || fs == BTRFS_SUPER_MAGIC;
}
#endif

// Makes the durable saves sorted from at to end, on one file system,
// durable: one syncfs where that file system's sync commits all at once,
// else each file's own sync, as the type its first durable save asked tells
// (asked here where that save asked none). The file system's failure is
// each of its saves'.
void sync_fs(Group *g, size_t at, size_t end)
{
	int fs_err = -1; // -1: each file synced alone
#ifdef __linux__
	while (at < end && !g->sorted[at].s->durable)
		at++;
	Save *first = at < end ? g->sorted[at].s : nullptr;
	if (first && !first->fs)
		first->fs = zv::fs_magic(first->r->fd);
	if (first && syncs_whole(first->fs))
		fs_err = retried([&] { return syncfs(first->r->fd); }) < 0 ? errno : 0;
#endif
	for (size_t j = at; j < end; j++) {
		Save &s = *g->sorted[j].s;
		if (!s.durable)
			continue;
		if (fs_err == -1 && sync_fd(s.r->fd) < 0)
			s.err = errno;
		else if (fs_err > 0)
			s.err = fs_err;
		s.synced = !s.err;
	}
}

// Makes the durable saves' files durable: each written out, then each file
// system synced.
void sync_files(Group *g)
{
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (s.durable && !s.err)
			s.err = write_out(s.r->fd, true);
	}
	if (failed(*g))
		return;
	for (size_t i = 0; i < g->n;) {
		size_t end = run_end(*g, i, same_fs);
		sync_fs(g, i, end);
		i = end;
	}
}

// Everything before a name moves: the checks, each file settled, named
// where it is synced once named, and synced. A ZV_LAZY file is neither
// written out nor synced; an in-place one, with no name to move, is synced
// and closed here, as zv_replacecommit does it.
void prepare(Group *g)
{
	check(g);
	if (failed(*g))
		return;
	for (size_t i = 0; i < g->n; i++) {
		const zv_replace *r = g->saves[i].r;
		if (!r->in_place && !(r->flags & ZV_LAZY))
			(void)write_out(r->fd, false);
	}
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (s.r->in_place) {
			s.err = commit_in_place(s.r);
			s.published = !s.err;
			if (s.err)
				return;
			continue;
		}
		s.durable = !(s.r->flags & ZV_NOSYNC);
		s.err = commit_settle(s.r);
		if (!s.err && s.durable && !syncs_unnamed(s.r, &s.fs)) {
			bool synced = false;
			s.err = commit_link(s.r, &synced);
			s.linked = true;
		}
		if (s.err)
			return;
	}
	sync_files(g);
}

// Names each file not yet named, a copy made to have a name synced, and
// closes it: 0, or the first failure.
int name_files(Group *g)
{
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (s.r->in_place)
			continue;
		if (!s.linked)
			s.err = commit_link(s.r, &s.synced);
		if (!s.err && s.durable && !s.synced && sync_fd(s.r->fd) < 0)
			s.err = errno;
		if (!s.err)
			s.err = commit_close(s.r);
		if (s.err)
			return s.err;
	}
	return 0;
}

// Syncs once each directory that received a durable save; its failure is
// each of those saves'.
void sync_dirs(Group *g)
{
	for (size_t i = 0; i < g->n;) {
		size_t end = run_end(*g, i, same_dir);
		int dir_err = -1;
		for (size_t j = i; j < end; j++) {
			Save &s = *g->sorted[j].s;
			if (!s.durable || !s.published)
				continue;
			if (dir_err == -1)
				dir_err = sync_fd(s.r->t.dirfd) < 0 ? errno : 0;
			s.err = dir_err;
		}
		i = end;
	}
}

// Puts each file at its name in the group's order, up to a failure, then
// syncs the directories.
void publish(Group *g)
{
	if (name_files(g))
		return;
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (s.r->in_place)
			continue;
		s.err = commit_publish(s.r);
		if (s.err)
			break;
		s.published = true;
	}
	sync_dirs(g);
}

// The first save's own failure, or 0; every save neither failed nor
// published is aborted.
int result(Group *g)
{
	int ret = 0;
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (!s.err && !s.published)
			s.err = ECANCELED;
		if (!ret && s.err != ECANCELED)
			ret = s.err;
	}
	return ret;
}

// Frees every handle, once where it was given twice.
void free_sorted(Group *g)
{
	qsort(g->sorted, g->n, sizeof *g->sorted, sorted_by_handle);
	for (size_t i = 0; i < g->n; i++) {
		zv_replace *r = g->sorted[i].s->r;
		if (r && (i == 0 || r != g->sorted[i - 1].s->r))
			dispose(r);
	}
}

// The same, with no memory to sort them by.
void free_each(zv_replace *const *r, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (r[i] && std::find(r, r + i, r[i]) == r + i)
			dispose(r[i]);
}

int commitv(zv_replace *const *r, size_t n, int *err)
{
	Group g = {static_cast<Save *>(calloc(n, sizeof(Save))),
	           static_cast<Sorted *>(calloc(n, sizeof(Sorted))), n};
	bool ready = g.saves && g.sorted;
	int ret = ENOMEM;
	if (ready) {
		for (size_t i = 0; i < n; i++) {
			g.saves[i].r = r[i];
			g.sorted[i].s = &g.saves[i];
		}
		prepare(&g);
		if (!failed(g))
			publish(&g);
		ret = result(&g);
	}
	if (err)
		for (size_t i = 0; i < n; i++)
			err[i] = ready ? g.saves[i].err : ENOMEM;
	if (ready)
		free_sorted(&g);
	else
		free_each(r, n);
	free(g.saves);
	free(g.sorted);
	return ret;
}

} // namespace

extern "C" int zv_replacecommitv(zv_replace *const *r, size_t n, int *err)
{
	if (!n)
		return 0;
	return zv::whole([&] { return commitv(r, n, err); });
}
