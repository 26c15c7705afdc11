/* SPDX-License-Identifier: MIT */
/* Saves, loads and replaces through the C interface alone, on real files in
 * a fresh directory: what a C program built against another C library than
 * the suite's (musl) relies on. Names each failed check; exits non-zero if
 * any failed. */
#define _GNU_SOURCE
#include <zv.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failed, passed;

#define CHECK(cond, ...)                                                                           \
	do {                                                                                       \
		if (cond) {                                                                        \
			passed++;                                                                  \
		} else {                                                                           \
			failed++;                                                                  \
			fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond);                 \
			fprintf(stderr, __VA_ARGS__);                                              \
			fputc('\n', stderr);                                                       \
		}                                                                                  \
	} while (0)

static char dir[256];

typedef char Path[sizeof dir + 32];

/* The path of name in the test's directory, in path. */
static const char *in_dir(Path path, const char *name)
{
	snprintf(path, sizeof(Path), "%s/%s", dir, name);
	return path;
}

/* size bytes that differ from one offset, and one version, to the next. */
static unsigned char *pattern(size_t size, unsigned version)
{
	unsigned char *p = malloc(size ? size : 1);
	size_t i;
	if (!p) {
		perror("malloc");
		exit(2);
	}
	for (i = 0; i < size; i++)
		p[i] = (unsigned char)(i * 131 + i / 4093 + version * 7);
	return p;
}

/* Whether filename holds exactly size bytes of want, read by zv_undumpdata. */
static int loads_as(const char *filename, const unsigned char *want, size_t size)
{
	void *buf = (void *)&buf;
	size_t got = (size_t)-1;
	int err = zv_undumpdata(filename, &buf, &got);
	int same = err == 0 && got == size && memcmp(buf, want, size) == 0;
	free(buf);
	return same;
}

/* Entries in the directory other than . and .. */
static int entries(void)
{
	DIR *d = opendir(dir);
	struct dirent *e;
	int n = 0;
	if (!d)
		return -1;
	while ((e = readdir(d)))
		n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
	closedir(d);
	return n;
}

static mode_t mode_of(const char *path)
{
	struct stat sb;
	return stat(path, &sb) == 0 ? sb.st_mode & 07777 : (mode_t)-1;
}

/* Sizes on both sides of the load's allocation rule: heap blocks, single
 * mappings, and blocks of whole huge pages and more. */
static const size_t sizes[] = {0,      1,      4095,    4096,    131071,
                               131072, 262144, 2097151, 2097152, 3u << 20 | 5};
#define NSIZES (sizeof sizes / sizeof sizes[0])

static void save_and_load(void)
{
	Path file, other;
	size_t i;
	in_dir(file, "saved");
	for (i = 0; i < NSIZES; i++) {
		unsigned char *p = pattern(sizes[i], 1);
		zv_dumpdata(file, p, sizes[i]);
		CHECK(loads_as(file, p, sizes[i]), "save then load of %zu bytes", sizes[i]);
		free(p);
	}
	CHECK(mode_of(file) == (0640 & ~022u), "a new file's mode is %o", (unsigned)mode_of(file));
	chmod(file, 0604);
	zv_dumpdata(file, "x", 1);
	CHECK(mode_of(file) == 0604, "a save keeps the mode, not %o", (unsigned)mode_of(file));
	unlink(file);
	/* A save that cannot write says nothing and does not crash. */
	zv_dumpdata("/dev/full", "x", 1);
	zv_dumpdata(in_dir(other, "no/such/dir"), "x", 1);
	CHECK(entries() == 0, "nothing is left behind");
}

static void load_failures(void)
{
	Path missing;
	void *buf = (void *)&buf;
	size_t size = 7;
	int err = zv_undumpdata(in_dir(missing, "missing"), &buf, &size);
	CHECK(err == ENOENT && buf == NULL && size == 7, "a missing file: %d", err);
	err = zv_undumpdata(dir, &buf, &size);
	CHECK(err == EISDIR && buf == NULL, "a directory: %d", err);
	/* A proc file reports a size of 0, and loads to its end all the same:
	 * its first field is the process's id. */
	err = zv_undumpdata("/proc/self/stat", &buf, &size);
	if (err != ENOENT) {
		char pid[24];
		int n = snprintf(pid, sizeof pid, "%ld (", (long)getpid());
		CHECK(err == 0 && size > (size_t)n && memcmp(buf, pid, (size_t)n) == 0,
		      "a pseudo-file: %d, %zu bytes", err, size);
		free(buf);
	}
}

static void replace(void)
{
	Path file, link, other;
	struct stat sb;
	size_t i;
	int err;
	in_dir(file, "replaced");
	for (i = 0; i < NSIZES; i++) {
		unsigned char *p = pattern(sizes[i], (unsigned)i);
		err = zv_replacedata(file, p, sizes[i], i % 2 ? ZV_NOSYNC : 0);
		CHECK(err == 0 && loads_as(file, p, sizes[i]), "replace with %zu bytes: %d",
		      sizes[i], err);
		CHECK(entries() == 1, "one file after replacing with %zu bytes", sizes[i]);
		free(p);
	}
	chmod(file, 0604);
	err = zv_replacedata(file, "new", 3, 0);
	CHECK(err == 0 && mode_of(file) == 0604, "a replace keeps the mode, not %o",
	      (unsigned)mode_of(file));

	/* Through a link: the file it names is replaced, the link stays. */
	CHECK(symlink("replaced", in_dir(link, "link")) == 0, "symlink: %s", strerror(errno));
	err = zv_replacedata(link, "via link", 8, 0);
	CHECK(err == 0 && loads_as(file, (const unsigned char *)"via link", 8),
	      "replace through a link: %d", err);
	CHECK(lstat(link, &sb) == 0 && S_ISLNK(sb.st_mode), "the link stays a link");
	unlink(link);

	CHECK(zv_replacedata(dir, "x", 1, 0) == EISDIR, "a directory is refused");
	CHECK(zv_replacedata(file, "x", 1, 1) == EINVAL, "an unknown flag is refused");
	CHECK(mkfifo(in_dir(other, "fifo"), 0600) == 0, "mkfifo: %s", strerror(errno));
	CHECK(zv_replacedata(other, "x", 1, 0) == EINVAL, "a FIFO is refused");
	unlink(other);
	err = zv_replacedata(in_dir(other, "no/such/dir"), "x", 1, 0);
	CHECK(err == ENOENT, "a missing directory: %d", err);
	CHECK(loads_as(file, (const unsigned char *)"via link", 8),
	      "failed replaces change nothing");
	CHECK(entries() == 1, "failed replaces leave no temporary: %d entries", entries());
	unlink(file);
}

int main(void)
{
	const char *tmp = getenv("TMPDIR");
	snprintf(dir, sizeof dir, "%s/zv-c-test-XXXXXX", tmp && *tmp ? tmp : "/tmp");
	if (!mkdtemp(dir)) {
		perror("mkdtemp");
		return 2;
	}
	umask(022);
	save_and_load();
	load_failures();
	replace();
	rmdir(dir);
	printf("%d checks passed, %d failed\n", passed, failed);
	return failed != 0;
}
