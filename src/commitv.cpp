// SPDX-License-Identifier: MIT
#include "commitv.h"

#include "open.h"
#include "zv.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

using zv::retried;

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
};

// Orders saves by file system, directory and name, which puts the same
// name twice side by side.
int by_name(const void *a, const void *b)
{
	const Save &x = **static_cast<Save *const *>(a);
	const Save &y = **static_cast<Save *const *>(b);
	if (x.dir.st_dev != y.dir.st_dev)
		return x.dir.st_dev < y.dir.st_dev ? -1 : 1;
	if (x.dir.st_ino != y.dir.st_ino)
		return x.dir.st_ino < y.dir.st_ino ? -1 : 1;
	return strcmp(zv::replace_base(x.r), zv::replace_base(y.r));
}

bool same_dir(const Save &a, const Save &b)
{
	return a.dir.st_dev == b.dir.st_dev && a.dir.st_ino == b.dir.st_ino;
}

// The group: its saves in their order, and sorted by name.
struct Group {
	Save *saves = nullptr;
	Save **sorted = nullptr;
	size_t n = 0;

	// Whether any save failed so far.
	bool failed() const
	{
		for (size_t i = 0; i < n; i++)
			if (saves[i].err)
				return true;
		return false;
	}

	// Aborts every save not yet failed or published.
	void cancel()
	{
		for (size_t i = 0; i < n; i++)
			if (!saves[i].err && !saves[i].published)
				saves[i].err = ECANCELED;
	}
};

// Each save's own checks, then the same name twice.
void check(Group *g)
{
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (!s.r)
			s.err = EINVAL;
		else if (!zv::replace_ours(s.r))
			s.err = EPERM;
		else if (int err = zv::commit_check(s.r))
			s.err = err;
		else if (fstat(zv::replace_dirfd(s.r), &s.dir) < 0)
			s.err = errno;
	}
	if (g->failed())
		return;
	qsort(g->sorted, g->n, sizeof *g->sorted, by_name);
	for (size_t i = 1; i < g->n; i++)
		if (by_name(&g->sorted[i - 1], &g->sorted[i]) == 0)
			g->sorted[i - 1]->err = g->sorted[i]->err = EINVAL;
}

#ifdef __linux__
// Whether one syncfs makes every file written on fd's file system durable,
// its data, its size and its cache flushed: the journaling file systems
// whose sync commits all, and nothing else (FUSE's may do nothing).
bool syncs_whole(int fd)
{
	constexpr uint32_t magics[] = {0xef53, 0x58465342, 0x9123683e}; // ext4, xfs, btrfs
	struct statfs fs = {};
	if (retried([&] { return fstatfs(fd, &fs); }) < 0)
		return false;
	for (uint32_t m : magics)
		if (static_cast<uint32_t>(fs.f_type) == m)
			return true;
	return false;
}
#endif

// Starts writing out every file, or waits for it, reporting the file's own
// write-back failure.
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

// Makes the durable saves' files durable: each written out, then one syncfs
// for each file system whose sync commits all at once, else each file's own
// sync. A file system's failure is each of its saves'.
void sync_files(Group *g)
{
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (s.durable && !s.err)
			s.err = write_out(zv_replacefd(s.r), true);
	}
	if (g->failed())
		return;
	for (size_t i = 0; i < g->n;) {
		size_t end = i + 1;
		while (end < g->n && g->sorted[end]->dir.st_dev == g->sorted[i]->dir.st_dev)
			end++;
		int fs_err = -1; // -1: each file synced alone
#ifdef __linux__
		size_t first = i;
		while (first < end && !g->sorted[first]->durable)
			first++;
		int fd = first < end ? zv_replacefd(g->sorted[first]->r) : -1;
		if (fd >= 0 && syncs_whole(fd))
			fs_err = retried([&] { return syncfs(fd); }) < 0 ? errno : 0;
#endif
		for (size_t j = i; j < end; j++) {
			Save &s = *g->sorted[j];
			if (!s.durable)
				continue;
			if (fs_err == -1 && zv::sync_fd(zv_replacefd(s.r)) < 0)
				s.err = errno;
			else if (fs_err > 0)
				s.err = fs_err;
			s.synced = !s.err;
		}
		i = end;
	}
}

// Everything before a name moves: the checks, each file settled, named
// where it is synced once named, and synced.
void prepare(Group *g)
{
	check(g);
	if (g->failed())
		return;
	for (size_t i = 0; i < g->n; i++)
		(void)write_out(zv_replacefd(g->saves[i].r), false);
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		s.durable = !(zv::replace_flags(s.r) & ZV_NOSYNC);
		s.err = zv::commit_settle(s.r);
		if (!s.err && s.durable && !zv::syncs_unnamed(s.r)) {
			bool synced = false;
			s.err = zv::commit_link(s.r, &synced);
			s.linked = true;
		}
		if (s.err)
			return;
	}
	sync_files(g);
}

// Names each file, closes it, then puts each at its name in the group's
// order, each directory that received a durable save synced once.
void publish(Group *g)
{
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		if (!s.linked)
			s.err = zv::commit_link(s.r, &s.synced);
		if (!s.err && s.durable && !s.synced && zv::sync_fd(zv_replacefd(s.r)) < 0)
			s.err = errno;
		if (!s.err)
			s.err = zv::commit_close(s.r);
		if (s.err)
			return;
	}
	for (size_t i = 0; i < g->n; i++) {
		Save &s = g->saves[i];
		s.err = zv::commit_publish(s.r);
		if (s.err)
			break;
		s.published = true;
	}
	for (size_t i = 0; i < g->n;) {
		size_t end = i + 1;
		while (end < g->n && same_dir(*g->sorted[end], *g->sorted[i]))
			end++;
		int dir_err = -1;
		for (size_t j = i; j < end; j++) {
			Save &s = *g->sorted[j];
			if (!s.durable || !s.published)
				continue;
			if (dir_err == -1)
				dir_err = zv::sync_fd(zv::replace_dirfd(s.r)) < 0 ? errno : 0;
			s.err = dir_err;
		}
		i = end;
	}
}

// The first save's own failure, or 0.
int first_failure(const Group &g)
{
	for (size_t i = 0; i < g.n; i++)
		if (g.saves[i].err && g.saves[i].err != ECANCELED)
			return g.saves[i].err;
	return 0;
}

int commitv(zv_replace *const *r, size_t n, int *err)
{
	Group g;
	g.n = n;
	g.saves = static_cast<Save *>(calloc(n, sizeof(Save)));
	g.sorted = static_cast<Save **>(calloc(n, sizeof(Save *)));
	int ret = ENOMEM;
	if (g.saves && g.sorted) {
		for (size_t i = 0; i < n; i++) {
			g.saves[i].r = r[i];
			g.sorted[i] = &g.saves[i];
		}
		prepare(&g);
		if (!g.failed())
			publish(&g);
		g.cancel();
		ret = first_failure(g);
	}
	for (size_t i = 0; i < n; i++) {
		if (err)
			err[i] = g.saves ? g.saves[i].err : ENOMEM;
		if (r[i])
			zv::replace_free(r[i]);
	}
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
