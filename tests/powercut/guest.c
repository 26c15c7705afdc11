/* SPDX-License-Identifier: MIT */
/*
 * The program inside the power-cut guest. It writes numbered versions of a
 * file until the power goes, and on the next boot tells what the file holds.
 * Every line it prints starts with "zvpc: " and is drained to the serial
 * line before the next step, so that the host's log holds every call that
 * had returned when the power went.
 *
 *   zvpc-guest check PATH            the state of PATH: WHOLE n, EMPTY,
 *                                    BLANK (all zeros), SHORT, ZEROS (a
 *                                    version with zeros), MIXED or MISSING
 *   zvpc-guest checkdir DIR          the state of each v.N in DIR, each
 *                                    temporary name and any other name;
 *                                    then empties DIR, synced
 *   zvpc-guest base PATH N           writes version N in place, synced
 *   zvpc-guest groupcheck PATH       the state of the group PATH.0 to
 *                                    PATH.7 (below): WHOLE LO HI, or
 *                                    MISSING, or the first broken one's
 *   zvpc-guest groupbase PATH N      writes version N of the group, synced
 *   zvpc-guest write MODE PATH N     versions N, N+1, ... with MODE one of
 *                                    default, nosync, lazy (zv_replacedata),
 *                                    pieces (durable, in 4 KiB pieces
 *                                    through zv_replaceopen), excl (as
 *                                    pieces with ZV_EXCL, version N as
 *                                    PATH/v.N; below), dump
 *                                    (zv_dumpdata) or group (the group,
 *                                    durable, by one zv_replacecommitv),
 *                                    until killed
 *   zvpc-guest raw DEV MODE N        one O_DIRECT block write of N to DEV,
 *                                    with MODE direct or dsync, then waits
 *   zvpc-guest rawcheck DEV          the version in that block, or NONE
 *   zvpc-guest as UID PROG ARG...    runs PROG as user and group UID, with
 *                                    no supplementary groups
 *   zvpc-guest record NAME MODE PATH BASE FIRST COUNT DEV OFFSET BG
 *                                    one crash-state recording: version
 *                                    BASE in place (0: no file), then COUNT
 *                                    saves from FIRST with MODE (as write's,
 *                                    or nodirsync: a replace without the
 *                                    directory's fsync), with a sync every
 *                                    20 ms alongside if BG is 1; each step
 *                                    marked by an O_DIRECT block written to
 *                                    DEV at OFFSET (tests/crashstates/)
 *
 * A version's file is made of 4 KiB blocks, each starting with a header
 * (magic, version, block index, file size) followed by bytes that only that
 * version and block give; so any block tells which version it came from,
 * and a block of another version, of zeros or of neither is seen. Version n
 * of a group is n + i * GROUP_STEP in its file PATH.i, so that each file's
 * blocks are its own; the check tells them all by n.
 *
 * Under excl, before version N is saved as v.N, v.(N-2) is removed (synced)
 * and an exclusive commit of N's bytes over v.(N-1), which exists, must
 * fail with EEXIST; so a cut can find a returned version lost or torn, and
 * an existing file that an exclusive commit replaced or damaged.
 */
#define _GNU_SOURCE

#include <zv.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define BLOCK 4096u
#define MAGIC 0x6370767au   /* "zvpc" */
#define WRITER_LIMIT 60     /* seconds a writer runs if nobody cuts it */
#define SIZED 0x80000000u   /* version numbers that carry their size */
#define GROUP 8             /* the files of a group, PATH.0 to PATH.7 */
#define GROUP_STEP 0x10000u /* version n of a group is n + i * GROUP_STEP in PATH.i */

static void say(const char *fmt, ...)
{
	char line[256];
	int n = snprintf(line, sizeof line, "zvpc: ");
	va_list ap;

	va_start(ap, fmt);
	n += vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
	va_end(ap);
	if (n > (int)sizeof line - 2)
		n = (int)sizeof line - 2;
	line[n++] = '\n';
	if (write(1, line, (size_t)n) != n)
		exit(3);
	tcdrain(1);
}

static void die(const char *what)
{
	say("error %s: %s", what, strerror(errno));
	exit(1);
}

static uint64_t mix(uint64_t x)
{
	x += 0x9e3779b97f4a7c15u;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
	return x ^ (x >> 31);
}

/* Between 16 KiB and about 1 MiB, rarely a whole number of blocks; with
 * the top bit set, 4 KiB shifted left by bits 24 to 27. */
static size_t version_size(uint32_t n)
{
	if (n & SIZED)
		return (size_t)BLOCK << ((n >> 24) & 15);
	return 16384 + (size_t)(mix(n) % (1000 * 1024));
}

/* Fills buf with block i of version n, len bytes of it. */
static void fill_block(unsigned char *buf, uint32_t n, uint32_t i, size_t len)
{
	uint32_t head[4] = {MAGIC, n, i, (uint32_t)version_size(n)};
	unsigned char block[BLOCK];
	size_t j;

	memcpy(block, head, sizeof head);
	for (j = sizeof head; j < BLOCK; j += 8) {
		uint64_t w = mix(((uint64_t)n << 32) ^ ((uint64_t)i << 12) ^ j);
		memcpy(block + j, &w, 8);
	}
	memcpy(buf, block, len);
}

static unsigned char *make_version(uint32_t n, size_t *size)
{
	size_t s = version_size(n), off;
	unsigned char *buf = malloc(s);

	if (!buf)
		die("malloc");
	for (off = 0; off < s; off += BLOCK)
		fill_block(buf + off, n, (uint32_t)(off / BLOCK),
		           s - off < BLOCK ? s - off : BLOCK);
	*size = s;
	return buf;
}

static int all_zero(const unsigned char *p, size_t len)
{
	size_t i;

	for (i = 0; i < len; i++)
		if (p[i])
			return 0;
	return 1;
}

/* Reads the whole file; NULL with errno ENOENT when there is none. */
static unsigned char *read_file(const char *path, size_t *size)
{
	struct stat st;
	unsigned char *buf;
	size_t got = 0;
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd < 0) {
		if (errno != ENOENT)
			die("open");
		return NULL;
	}
	if (fstat(fd, &st) != 0)
		die("fstat");
	buf = malloc((size_t)st.st_size + 1);
	if (!buf)
		die("malloc");
	while (got < (size_t)st.st_size) {
		ssize_t r = read(fd, buf + got, (size_t)st.st_size - got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			die("read");
		if (r == 0)
			break;
		got += (size_t)r;
	}
	close(fd);
	*size = got;
	return buf;
}

/* The version that the first block carrying a header in its own place
 * names, or 0 when none does. */
static uint32_t first_version(const unsigned char *f, size_t size)
{
	size_t off;

	for (off = 0; off + 16 <= size; off += BLOCK) {
		uint32_t head[4];
		memcpy(head, f + off, sizeof head);
		if (head[0] == MAGIC && head[2] == off / BLOCK && head[1] != 0)
			return head[1];
	}
	return 0;
}

/* What PATH holds: WHOLE, EMPTY, BLANK, SHORT, ZEROS, MIXED or MISSING, with
 * the version its first block names in *n (0 where none does) and, where
 * broken, its sizes in more. */
static const char *state_of(const char *path, uint32_t *n, char *more, size_t len)
{
	size_t size, want, off;
	unsigned char *f = read_file(path, &size), *e;
	int zeros = 0, foreign = 0;
	const char *state = "WHOLE";

	*n = 0;
	more[0] = 0;
	if (!f)
		return "MISSING";
	if (size == 0) {
		free(f);
		return "EMPTY";
	}
	*n = first_version(f, size);
	if (*n == 0) {
		snprintf(more, len, "(%zu bytes)", size);
		state = all_zero(f, size) ? "BLANK" : "MIXED";
		free(f);
		return state;
	}
	e = make_version(*n, &want);
	if (size != want || memcmp(f, e, size) != 0) {
		for (off = 0; off < size; off += BLOCK) {
			size_t blen = size - off < BLOCK ? size - off : BLOCK;
			size_t same = off >= want ? 0 : want - off < blen ? want - off : blen, k;
			for (k = 0; k < blen; k++) {
				unsigned char c = f[off + k];
				if (k < same && c == e[off + k])
					continue;
				if (c == 0)
					zeros = 1;
				else
					foreign = 1;
			}
		}
		state = foreign ? "MIXED" : zeros ? "ZEROS" : "SHORT";
		snprintf(more, len, "(%zu of %zu bytes)", size, want);
	}
	free(e);
	free(f);
	return state;
}

/* Says LABEL and the state of PATH. */
static int check(const char *path, const char *label)
{
	char more[64];
	uint32_t n;
	const char *state = state_of(path, &n, more, sizeof more);

	if (strcmp(state, "WHOLE") == 0)
		say("%s WHOLE %u", label, n);
	else if (n)
		say("%s %s %u %s", label, state, n, more);
	else
		say("%s %s%s%s", label, state, more[0] ? " " : "", more);
	return 0;
}

static void sync_dir_of(const char *path)
{
	char dir[4096];
	char *slash;
	int fd;

	snprintf(dir, sizeof dir, "%s", path);
	slash = strrchr(dir, '/');
	if (!slash)
		strcpy(dir, ".");
	else if (slash == dir)
		dir[1] = 0;
	else
		*slash = 0;
	fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0 || fsync(fd) != 0)
		die("fsync of the directory");
	close(fd);
}

/* Says the state of each version's file in dir, each temporary name the
 * pieced save left there and any other name; then removes them all. */
static int checkdir(const char *dir)
{
	DIR *d = opendir(dir);
	struct dirent *e;
	char path[4096], label[300];
	unsigned files = 0, temporary = 0, v;
	int at;

	if (!d)
		die("opendir");
	while ((e = readdir(d))) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
		if (sscanf(e->d_name, "v.%u%n", &v, &at) == 1 && e->d_name[at] == 0) {
			snprintf(label, sizeof label, "file v.%u", v);
			check(path, label);
			files++;
		} else if (e->d_name[0] == '.' && strstr(e->d_name, ".zv-")) {
			say("temporary %s", e->d_name);
			temporary++;
		} else {
			say("stray %s", e->d_name);
		}
		if (unlink(path) != 0)
			die("unlink");
	}
	closedir(d);
	snprintf(path, sizeof path, "%s/.", dir);
	sync_dir_of(path);
	say("state of %s: %u files, %u temporary names", dir, files, temporary);
	return 0;
}

static void write_base(const char *path, uint32_t n)
{
	size_t size;
	unsigned char *buf = make_version(n, &size);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

	if (fd < 0)
		die("open");
	if (write(fd, buf, size) != (ssize_t)size)
		die("write");
	if (fsync(fd) != 0)
		die("fsync");
	close(fd);
	sync_dir_of(path);
	free(buf);
}

static int base(const char *path, uint32_t n)
{
	write_base(path, n);
	sync();
	say("base %u", n);
	return 0;
}

static int group_base(const char *path, uint32_t n)
{
	char name[4096];

	for (unsigned i = 0; i < GROUP; i++) {
		snprintf(name, sizeof name, "%s.%u", path, i);
		write_base(name, n + i * GROUP_STEP);
	}
	sync();
	say("base %u", n);
	return 0;
}

/* What the group at PATH holds: WHOLE LO HI where every file holds a
 * version of its own whole, LO the oldest and HI the newest; else MISSING
 * where one or more have none, and the rest are whole; else the first
 * broken file's state. */
static int group_check(const char *path)
{
	char name[4096], more[64];
	uint32_t lo = UINT32_MAX, hi = 0, n;
	unsigned missing = 0;

	for (unsigned i = 0; i < GROUP; i++) {
		snprintf(name, sizeof name, "%s.%u", path, i);
		const char *state = state_of(name, &n, more, sizeof more);
		n -= n ? i * GROUP_STEP : 0;
		if (strcmp(state, "MISSING") == 0) {
			missing++;
		} else if (strcmp(state, "WHOLE") != 0) {
			say("state %s %u (.%u) %s", state, n, i, more);
			return 0;
		} else {
			lo = n < lo ? n : lo;
			hi = n > hi ? n : hi;
		}
	}
	if (missing)
		say("state MISSING (%u of %u files)", missing, GROUP);
	else
		say("state WHOLE %u %u", lo, hi);
	return 0;
}

/* Version n of the group at PATH, each file written in one piece, all
 * committed by one zv_replacecommitv. */
static int group_save(const char *path, uint32_t n)
{
	zv_replace *r[GROUP];
	char name[4096];
	unsigned opened = 0;
	int err = 0;

	while (!err && opened < GROUP) {
		size_t size;
		unsigned char *buf = make_version(n + opened * GROUP_STEP, &size);
		snprintf(name, sizeof name, "%s.%u", path, opened);
		err = zv_replaceopen(name, 0, 0644, &r[opened]);
		if (!err && (err = zv_replacewrite(r[opened], buf, size)) != 0)
			zv_replaceabort(r[opened]);
		else if (!err)
			opened++;
		free(buf);
	}
	if (!err)
		return zv_replacecommitv(r, GROUP, NULL);
	while (opened)
		zv_replaceabort(r[--opened]);
	return err;
}

static int save(const char *mode, const char *path, uint32_t n, const unsigned char *buf,
                size_t size);

/* The modes save takes. */
static int known(const char *mode)
{
	static const char *const modes[] = {
	    "default", "nosync", "lazy", "pieces", "excl", "dump", "nodirsync", "group",
	};

	for (size_t i = 0; i < sizeof modes / sizeof *modes; i++)
		if (strcmp(mode, modes[i]) == 0)
			return 1;
	return 0;
}

static int writer(const char *mode, const char *path, uint32_t n)
{
	time_t end = time(NULL) + WRITER_LIMIT;

	if (!known(mode))
		return 2;
	say("writing %s from %u", mode, n);
	for (; time(NULL) < end; n++) {
		size_t size;
		unsigned char *buf = make_version(n, &size);
		int err = save(mode, path, n, buf, size);

		free(buf);
		if (err) {
			errno = err;
			die("save");
		}
		say("returned %u", n);
	}
	say("writer not cut within %d s", WRITER_LIMIT);
	return 1;
}

static int raw(const char *dev, const char *mode, uint32_t n)
{
	int flags = O_WRONLY | O_DIRECT | O_CLOEXEC;
	void *block;
	int fd;

	if (strcmp(mode, "dsync") == 0)
		flags |= O_DSYNC;
	else if (strcmp(mode, "direct") != 0)
		return 2;
	if (posix_memalign(&block, BLOCK, BLOCK) != 0)
		die("posix_memalign");
	fill_block(block, n, 0, BLOCK);
	fd = open(dev, flags);
	if (fd < 0)
		die("open");
	say("writing %s from %u", mode, n);
	if (pwrite(fd, block, BLOCK, 0) != BLOCK)
		die("pwrite");
	say("returned %u", n);
	/* No close: closing the device could flush it. */
	sleep(WRITER_LIMIT);
	say("writer not cut within %d s", WRITER_LIMIT);
	return 1;
}

static int rawcheck(const char *dev)
{
	unsigned char block[BLOCK], want[BLOCK];
	uint32_t head[4];
	int fd = open(dev, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		die("open");
	if (pread(fd, block, BLOCK, 0) != BLOCK)
		die("pread");
	close(fd);
	memcpy(head, block, sizeof head);
	fill_block(want, head[1], 0, BLOCK);
	if (head[0] == MAGIC && memcmp(block, want, BLOCK) == 0)
		say("state WHOLE %u", head[1]);
	else
		say("state NONE");
	return 0;
}

static uint32_t number(const char *s);

/* A replace that skips the directory's fsync: a control that must lose
 * versions that returned. */
static int bare_replace(const char *path, const void *buf, size_t size)
{
	char tmp[4096];
	int fd;

	snprintf(tmp, sizeof tmp, "%s.tmp", path);
	fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return errno;
	if (write(fd, buf, size) != (ssize_t)size || fsync(fd) != 0) {
		int err = errno;
		close(fd);
		return err;
	}
	close(fd);
	return rename(tmp, path) != 0 ? errno : 0;
}

/* A durable save written in 4 KiB pieces through the pieced save. */
static int pieced(const char *path, unsigned flags, const unsigned char *buf, size_t size)
{
	zv_replace *r;
	int err = zv_replaceopen(path, flags, 0644, &r);

	for (size_t at = 0; !err && at < size; at += BLOCK)
		err = zv_replacewrite(r, buf + at, size - at < BLOCK ? size - at : BLOCK);
	if (!r)
		return err;
	if (err) {
		zv_replaceabort(r);
		return err;
	}
	return zv_replacecommit(r);
}

/* Version n of the excl mode, as DIR/v.n (the head of this file). */
static int excl_save(const char *dir, uint32_t n, const unsigned char *buf, size_t size)
{
	char name[4096];
	int err;

	snprintf(name, sizeof name, "%s/v.%u", dir, n - 2);
	if (unlink(name) != 0 && errno != ENOENT)
		die("unlink");
	sync_dir_of(name);
	snprintf(name, sizeof name, "%s/v.%u", dir, n - 1);
	err = pieced(name, ZV_EXCL, buf, size);
	if (err != EEXIST) {
		say("error an exclusive commit over v.%u returned %s", n - 1,
		    err ? strerror(err) : "0");
		exit(1);
	}
	snprintf(name, sizeof name, "%s/v.%u", dir, n);
	return pieced(name, ZV_EXCL, buf, size);
}

/* One save of version n, buf, under MODE: default, nosync, lazy and pieces
 * replace (pieces durably, in 4 KiB pieces), excl saves it exclusively
 * under a name of its own in the directory PATH, dump saves in place,
 * nodirsync is the replace without the directory's fsync, group saves the
 * group at PATH. */
static int save(const char *mode, const char *path, uint32_t n, const unsigned char *buf,
                size_t size)
{
	if (strcmp(mode, "default") == 0)
		return zv_replacedata(path, buf, size, 0);
	if (strcmp(mode, "nosync") == 0)
		return zv_replacedata(path, buf, size, ZV_NOSYNC);
	if (strcmp(mode, "lazy") == 0)
		return zv_replacedata(path, buf, size, ZV_LAZY);
	if (strcmp(mode, "pieces") == 0)
		return pieced(path, 0, buf, size);
	if (strcmp(mode, "excl") == 0)
		return excl_save(path, n, buf, size);
	if (strcmp(mode, "dump") == 0) {
		zv_dumpdata(path, buf, size);
		return 0;
	}
	if (strcmp(mode, "group") == 0)
		return group_save(path, n);
	return bare_replace(path, buf, size);
}

/* Writes TEXT in one block at OFFSET of DEV, straight to the disk, where
 * the recorder logs it between the writes before and after. */
static void mark(int dev, off_t offset, const char *fmt, ...)
{
	static void *block;
	va_list ap;

	if (!block && posix_memalign(&block, BLOCK, BLOCK) != 0)
		die("posix_memalign");
	memset(block, 0, BLOCK);
	va_start(ap, fmt);
	vsnprintf(block, BLOCK, fmt, ap);
	va_end(ap);
	if (pwrite(dev, block, BLOCK, offset) != BLOCK)
		die("pwrite of a mark");
}

static pid_t background_sync(void)
{
	pid_t pid = fork();

	if (pid < 0)
		die("fork");
	if (pid == 0) {
		struct timespec pause = {0, 20 * 1000 * 1000};
		for (;;) {
			sync();
			nanosleep(&pause, NULL);
		}
	}
	return pid;
}

static int record(char **a)
{
	const char *name = a[0], *mode = a[1], *path = a[2];
	uint32_t b = (uint32_t)strtoul(a[3], NULL, 10), n = number(a[4]);
	uint32_t count = number(a[5]), end = n + count;
	off_t offset = (off_t)strtoull(a[7], NULL, 10);
	int dev = open(a[6], O_WRONLY | O_DIRECT | O_CLOEXEC);
	pid_t bg = 0;

	if (dev < 0)
		die("open of the mark device");
	if (b && strcmp(mode, "group") == 0)
		group_base(path, b);
	else if (b)
		base(path, b);
	sync();
	mark(dev, offset, "zvcs begin %s %s %u %u\n", name, mode, b, n);
	if (strcmp(a[8], "1") == 0)
		bg = background_sync();
	for (; n < end; n++) {
		size_t size;
		unsigned char *buf = make_version(n, &size);
		int err = save(mode, path, n, buf, size);

		free(buf);
		if (err) {
			errno = err;
			die("save");
		}
		mark(dev, offset, "zvcs returned %u\n", n);
	}
	if (bg) {
		kill(bg, SIGKILL);
		waitpid(bg, NULL, 0);
	}
	mark(dev, offset, "zvcs end\n");
	sync();
	close(dev);
	say("recorded %s", name);
	return 0;
}

static int run_as(const char *id, char **argv)
{
	uid_t uid = (uid_t)strtoul(id, NULL, 10);

	if (setgroups(0, NULL) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
		die("setuid");
	execv(argv[0], argv);
	die("execv");
	return 1;
}

static uint32_t number(const char *s)
{
	char *end;
	unsigned long v = strtoul(s, &end, 10);

	if (*s == 0 || *end != 0 || v == 0 || v > UINT32_MAX) {
		say("error bad version %s", s);
		exit(2);
	}
	return (uint32_t)v;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "check") == 0)
		return check(argv[2], "state");
	if (argc == 3 && strcmp(argv[1], "checkdir") == 0)
		return checkdir(argv[2]);
	if (argc == 4 && strcmp(argv[1], "base") == 0)
		return base(argv[2], number(argv[3]));
	if (argc == 3 && strcmp(argv[1], "groupcheck") == 0)
		return group_check(argv[2]);
	if (argc == 4 && strcmp(argv[1], "groupbase") == 0)
		return group_base(argv[2], number(argv[3]));
	if (argc == 5 && strcmp(argv[1], "write") == 0)
		return writer(argv[2], argv[3], number(argv[4]));
	if (argc == 5 && strcmp(argv[1], "raw") == 0)
		return raw(argv[2], argv[3], number(argv[4]));
	if (argc == 3 && strcmp(argv[1], "rawcheck") == 0)
		return rawcheck(argv[2]);
	if (argc == 11 && strcmp(argv[1], "record") == 0)
		return record(argv + 2);
	if (argc >= 4 && strcmp(argv[1], "as") == 0)
		return run_as(argv[2], argv + 3);
	fprintf(stderr, "usage: see the head of guest.c\n");
	return 2;
}
