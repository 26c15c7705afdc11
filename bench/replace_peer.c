/* SPDX-License-Identifier: MIT */
/*
 * The C side of the replace benchmark against other ecosystems: the
 * library's saves, two by-hand C patterns and GLib's, each run as the peers
 * in other languages are (bench/peers/README.md has the protocol):
 *
 *   zv_replace_peer --methods
 *   zv_replace_peer METHOD PROMISE PATH SIZE COUNT PIECE
 *
 * PROMISE is "durable" (the file and its directory synced) or "atomic"
 * (nothing synced); PIECE is 0 for one write, else the size of each write.
 * The method "load" (PROMISE "none") times zv_undumpdata of PATH instead.
 */
#define _GNU_SOURCE
#include <zv.h>

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#ifdef ZV_BENCH_GLIB
#include <glib.h>
#endif

static const char *path;
static char *dir;
static char *tmp;
static char *payload;
static size_t piece;
static int durable;

static int write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t r = write(fd, p, n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -1;
		p += r;
		n -= (size_t)r;
	}
	return 0;
}

static int sync_dir(void)
{
	int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (d < 0)
		return -1;
	int r = fsync(d);
	close(d);
	return r;
}

static int zv(size_t n)
{
	return zv_replacedata(path, payload, n, durable ? 0 : ZV_NOSYNC) == 0 ? 0 : -1;
}

#ifdef ZV_LAZY
/* The atomic save that waits for no write-out. */
static int zv_lazy(size_t n)
{
	return zv_replacedata(path, payload, n, ZV_LAZY) == 0 ? 0 : -1;
}
#endif

#ifdef ZV_EXCL
/* The pieced save: open, one zv_replacewrite per piece, commit. */
static int zv_pieces(size_t n)
{
	zv_replace *r;
	if (zv_replaceopen(path, durable ? 0 : ZV_NOSYNC, 0640, &r) != 0)
		return -1;
	for (size_t done = 0; done < n; done += piece) {
		size_t len = n - done < piece ? n - done : piece;
		if (zv_replacewrite(r, payload + done, len) != 0) {
			zv_replaceabort(r);
			return -1;
		}
	}
	return zv_replacecommit(r) == 0 ? 0 : -1;
}
#endif

/* An unnamed file, named through /proc just before the rename. */
static int c_tmpfile(size_t n)
{
	int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640);
	if (fd < 0)
		return -1;
	char proc[32];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	int ok = write_all(fd, payload, n) == 0 &&
	         linkat(AT_FDCWD, proc, AT_FDCWD, tmp, AT_SYMLINK_FOLLOW) == 0 &&
	         (!durable || fsync(fd) == 0) && rename(tmp, path) == 0;
	close(fd);
	return ok && (!durable || sync_dir() == 0) ? 0 : -1;
}

/* A temporary name created exclusively beside the target; with reserve, its
 * space reserved first (fallocate), as GLib does. */
static int excl(size_t n, int reserve)
{
	int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
	if (fd < 0)
		return -1;
	int ok = (!reserve || n == 0 || fallocate(fd, 0, 0, (off_t)n) == 0) &&
	         write_all(fd, payload, n) == 0 && (!durable || fsync(fd) == 0);
	ok = close(fd) == 0 && ok && rename(tmp, path) == 0;
	if (!ok)
		unlink(tmp);
	return ok && (!durable || sync_dir() == 0) ? 0 : -1;
}

static int c_excl(size_t n)
{
	return excl(n, 0);
}

static int c_fallocate(size_t n)
{
	return excl(n, 1);
}

/*
 * The library's calls written out by hand, one guarantee added at a time, so
 * that the difference between two steps is what that guarantee costs:
 * 1 every step relative to one directory descriptor, the target examined
 *   there (resolved once); 2 its access ACL read as the library reads it;
 * 3 its owner and mode set on the new file.
 */
static int steps(size_t n, int level)
{
	int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (d < 0)
		return -1;
	const char *base = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
	struct stat sb;
	char proc[64], name[64];
	int fd = -1, ok = 1;
	if (fstatat(d, base, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
		/* A new file: the mode and owner it would get. */
		ok = errno == ENOENT;
		sb.st_uid = getuid();
		sb.st_gid = getgid();
		sb.st_mode = 0640;
	}
	if (ok && level >= 2) {
		snprintf(proc, sizeof proc, "/proc/thread-self/fd/%d/%s", d, base);
		lgetxattr(proc, "system.posix_acl_access", NULL, 0);
	}
	ok = ok && (fd = openat(d, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)) >= 0 &&
	     write_all(fd, payload, n) == 0;
	if (ok && level >= 3)
		ok = fchown(fd, sb.st_uid, sb.st_gid) == 0 && fchmod(fd, sb.st_mode & 07777) == 0;
	snprintf(proc, sizeof proc, "/proc/thread-self/fd/%d", fd);
	snprintf(name, sizeof name, ".%s.%ld", base, (long)getpid());
	ok = ok && linkat(AT_FDCWD, proc, d, name, AT_SYMLINK_FOLLOW) == 0 &&
	     (!durable || fsync(fd) == 0) && renameat(d, name, d, base) == 0 &&
	     (!durable || fsync(d) == 0);
	if (fd >= 0)
		close(fd);
	close(d);
	return ok ? 0 : -1;
}

static int steps_dirfd(size_t n)
{
	return steps(n, 1);
}

static int steps_acl(size_t n)
{
	return steps(n, 2);
}

static int steps_owner(size_t n)
{
	return steps(n, 3);
}

#ifdef ZV_BENCH_GLIB
/* GLib syncs the file and its directory itself, and cannot be asked not to
 * over an existing file: durable only. */
static int glib(size_t n)
{
	GFileSetContentsFlags f = G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE;
	return g_file_set_contents_full(path, payload, (gssize)n, f, 0640, NULL) ? 0 : -1;
}
#endif

static int load(size_t n)
{
	void *buf;
	size_t size;
	if (zv_undumpdata(path, &buf, &size) != 0 || size != n)
		return -1;
	free(buf);
	return 0;
}

struct method {
	const char *name, *promises, *kinds;
	int (*save)(size_t n);
};

static const struct method methods[] = {
    {"zv", "durable,atomic", "whole", zv},
#ifdef ZV_LAZY
    {"zv_lazy", "atomic", "whole", zv_lazy},
#endif
#ifdef ZV_EXCL
    {"zv_pieces", "durable,atomic", "pieces", zv_pieces},
#endif
    {"c_tmpfile", "durable,atomic", "whole", c_tmpfile},
    {"c_excl", "durable,atomic", "whole", c_excl},
    {"c_fallocate", "durable,atomic", "whole", c_fallocate},
#ifdef ZV_BENCH_GLIB
    {"glib", "durable", "whole", glib},
#endif
    {"steps_dirfd", "durable,atomic", "steps", steps_dirfd},
    {"steps_acl", "durable,atomic", "steps", steps_acl},
    {"steps_owner", "durable,atomic", "steps", steps_owner},
    {"load", "none", "load", load},
};

static long long now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long cpu_ns(void)
{
	struct rusage u;
	getrusage(RUSAGE_SELF, &u);
	return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000LL +
	       (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000LL;
}

int main(int argc, char **argv)
{
	size_t nm = sizeof methods / sizeof methods[0];
	if (argc == 2 && strcmp(argv[1], "--methods") == 0) {
		for (size_t i = 0; i < nm; i++)
			printf("%s %s %s\n", methods[i].name, methods[i].promises,
			       methods[i].kinds);
		return 0;
	}
	if (argc != 7) {
		fprintf(stderr, "usage: %s METHOD PROMISE PATH SIZE COUNT PIECE\n", argv[0]);
		return 2;
	}
	const struct method *m = NULL;
	for (size_t i = 0; i < nm; i++)
		if (strcmp(argv[1], methods[i].name) == 0)
			m = &methods[i];
	if (!m)
		return 3;
	durable = strcmp(argv[2], "durable") == 0;
	path = argv[3];
	size_t n = (size_t)strtoull(argv[4], NULL, 10);
	long count = strtol(argv[5], NULL, 10);
	piece = (size_t)strtoull(argv[6], NULL, 10);
	if (piece == 0)
		piece = n ? n : 1;
	char *copy = strdup(path);
	dir = strdup(dirname(copy));
	if (asprintf(&tmp, "%s.tmp%ld", path, (long)getpid()) < 0 || !(payload = malloc(n ? n : 1)))
		return 1;
	memset(payload, 'z', n);
	/* The first save makes the file that the timed ones replace. */
	if (m->save == load) {
		zv_dumpdata(path, payload, n);
		if (load(n) != 0)
			return 1;
	} else if (m->save(n) != 0) {
		perror(m->name);
		return 1;
	}
	int mark = getenv("ZV_BENCH_MARK") != NULL;
	long long *times = calloc(count > 0 ? (size_t)count : 1, sizeof *times);
	if (!times)
		return 1;
	long long cpu = cpu_ns(), wall = now_ns();
	for (long i = 0; i < count; i++) {
		if (mark)
			close(-1);
		long long t = now_ns();
		if (m->save(n) != 0) {
			perror(m->name);
			return 1;
		}
		times[i] = now_ns() - t;
		if (mark)
			close(-1);
	}
	wall = now_ns() - wall;
	cpu = cpu_ns() - cpu;
	for (long i = 0; i < count; i++)
		printf("%lld\n", times[i]);
	printf("total %lld %lld\n", wall, cpu);
	free(times);
	free(copy);
	return 0;
}
