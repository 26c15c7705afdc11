/* SPDX-License-Identifier: MIT */
/*
 * How often a replace killed at a random moment leaves its temporary name:
 * a child saves SIZE bytes over DIR/data in a loop, with zv_replacedata
 * durable or with ZV_NOSYNC, and is killed with SIGKILL at a moment drawn
 * uniformly within SPAN microseconds of its first save returning; then
 * DIR is searched for ".data.zv-" names, which are counted and removed.
 * Each of the N kills starts a new child. bench/kill_window.sh runs it on
 * ext4, xfs and btrfs.
 *
 *   zv_kill_window DIR MODE N [SIZE [SPAN [SEED]]]
 *
 * MODE is "durable" or "nosync"; SIZE defaults to 65536, SPAN to 50000.
 * Prints "MODE N LEFT BROKEN": LEFT kills left a temporary name, BROKEN
 * left DIR/data other than SIZE bytes long (never expected).
 */
#define _GNU_SOURCE
#include <zv.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char prefix[] = ".data.zv-";

static void die(const char *what)
{
	perror(what);
	exit(2);
}

/* Saves forever, telling the parent through ready once the first returned. */
static void child(const char *path, const char *buf, size_t size, unsigned flags, int ready)
{
	int first = 1;
	for (;;) {
		if (zv_replacedata(path, buf, size, flags) != 0)
			_exit(3);
		if (first && write(ready, "x", 1) != 1)
			_exit(4);
		first = 0;
	}
}

/* Removes the temporary names left in dir; returns how many there were. */
static int sweep(const char *dir)
{
	DIR *d = opendir(dir);
	if (!d)
		die("opendir");
	int left = 0;
	struct dirent *e;
	while ((e = readdir(d)) != NULL) {
		if (strncmp(e->d_name, prefix, sizeof prefix - 1) != 0)
			continue;
		left++;
		if (unlinkat(dirfd(d), e->d_name, 0) != 0)
			die("unlinkat");
	}
	closedir(d);
	return left;
}

static void pause_us(long us)
{
	struct timespec ts = {us / 1000000, us % 1000000 * 1000};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}

int main(int argc, char **argv)
{
	if (argc < 4 || argc > 7) {
		fprintf(stderr, "usage: %s DIR durable|nosync N [SIZE [SPAN [SEED]]]\n", argv[0]);
		return 2;
	}
	const char *dir = argv[1];
	unsigned flags = strcmp(argv[2], "nosync") == 0 ? ZV_NOSYNC : 0;
	long n = strtol(argv[3], NULL, 10);
	size_t size = argc > 4 ? (size_t)strtoull(argv[4], NULL, 10) : 65536;
	long span = argc > 5 ? strtol(argv[5], NULL, 10) : 50000;
	srandom(argc > 6 ? (unsigned)strtoul(argv[6], NULL, 10) : (unsigned)time(NULL));

	char *path;
	char *buf = malloc(size ? size : 1);
	if (asprintf(&path, "%s/data", dir) < 0 || !buf)
		die("malloc");
	memset(buf, 'z', size);
	if (zv_replacedata(path, buf, size, 0) != 0)
		die("zv_replacedata");
	sweep(dir);

	long left = 0, broken = 0;
	for (long i = 0; i < n; i++) {
		int p[2];
		if (pipe(p) != 0)
			die("pipe");
		pid_t pid = fork();
		if (pid < 0)
			die("fork");
		if (pid == 0) {
			close(p[0]);
			child(path, buf, size, flags, p[1]);
		}
		close(p[1]);
		char c;
		ssize_t got;
		while ((got = read(p[0], &c, 1)) < 0 && errno == EINTR) {
		}
		close(p[0]);
		if (got == 1)
			pause_us(random() % (span + 1));
		kill(pid, SIGKILL);
		int status;
		while (waitpid(pid, &status, 0) < 0)
			if (errno != EINTR)
				die("waitpid");
		if (got != 1 || !WIFSIGNALED(status)) {
			fprintf(stderr, "kill %ld: the child failed before the kill\n", i);
			return 1;
		}
		left += sweep(dir) > 0;
		struct stat sb;
		if (stat(path, &sb) != 0 || (size_t)sb.st_size != size)
			broken++;
	}
	printf("%s %ld %ld %ld\n", argv[2], n, left, broken);
	unlink(path);
	free(path);
	free(buf);
	return 0;
}
