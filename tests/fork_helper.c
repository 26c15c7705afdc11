/* SPDX-License-Identifier: MIT */
/*
 * Forks while another thread is inside dl_iterate_phdr, whose lock the child
 * inherits held for good, then loads a file of 256 KiB in the child, the
 * child's first load past the size at which the library chooses its block,
 * and calls each other function there. Exits 0 if each call in the child
 * finished as it should. A child stuck
 * on the lock is ended by its alarm, a minute on: the wait is bounded, and
 * nothing is timed.
 */
#define _GNU_SOURCE
#include <zv.h>

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int inside, forked;

/* Holds the iteration, and so its lock, until the fork is done. */
static int hold(struct dl_phdr_info *info, size_t size, void *data)
{
	(void)info;
	(void)size;
	(void)data;
	pthread_mutex_lock(&lock);
	inside = 1;
	pthread_cond_broadcast(&changed);
	while (!forked)
		pthread_cond_wait(&changed, &lock);
	pthread_mutex_unlock(&lock);
	return 1;
}

static void *iterate(void *arg)
{
	(void)arg;
	dl_iterate_phdr(hold, NULL);
	return NULL;
}

/* Whether buf holds size bytes of want; frees it. */
static int holds(void *buf, size_t got, const char *want, size_t size)
{
	int same = buf && got == size && memcmp(buf, want, size) == 0;
	free(buf);
	return same;
}

/* In the child: the load of file, its first, then every other call. */
static int in_child(const char *dir, const char *file, const char *want, size_t size)
{
	char copy[4096 + 8];
	void *buf = NULL;
	size_t got = 0;
	int fd, ok;

	if (zv_undumpdata(file, &buf, &got) != 0 || !holds(buf, got, want, size))
		return 1;
	fd = open(file, O_RDONLY | O_CLOEXEC);
	buf = NULL;
	ok = fd >= 0 && zv_undumpfd(fd, &buf, &got, size) == 0 && holds(buf, got, want, size);
	close(fd);
	snprintf(copy, sizeof copy, "%s/copy", dir);
	zv_dumpdata(copy, want, size);
	ok = ok && zv_replacedata(copy, want, size / 2, 0) == 0;
	buf = NULL;
	ok = ok && zv_undumpdata(copy, &buf, &got) == 0 && holds(buf, got, want, size / 2);
	unlink(copy);
	return ok ? 0 : 1;
}

int main(void)
{
	const size_t size = 256 << 10;
	const char *tmp = getenv("TMPDIR");
	char dir[4096], file[4096 + 8];
	char *want = malloc(size);
	pthread_t thread;
	pid_t child;
	int status = 0;

	snprintf(dir, sizeof dir, "%s/zv-fork-XXXXXX", tmp && *tmp ? tmp : "/tmp");
	if (!want || !mkdtemp(dir))
		return 2;
	snprintf(file, sizeof file, "%s/file", dir);
	memset(want, 'z', size);
	zv_dumpdata(file, want, size);
	if (pthread_create(&thread, NULL, iterate, NULL) != 0)
		return 2;
	pthread_mutex_lock(&lock);
	while (!inside)
		pthread_cond_wait(&changed, &lock);
	pthread_mutex_unlock(&lock);

	child = fork();
	if (child == 0) {
		alarm(60);
		_exit(in_child(dir, file, want, size));
	}
	pthread_mutex_lock(&lock);
	forked = 1;
	pthread_cond_broadcast(&changed);
	pthread_mutex_unlock(&lock);
	pthread_join(thread, NULL);
	while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR)
		;
	unlink(file);
	rmdir(dir);
	free(want);
	if (child < 0)
		return 2;
	if (WIFSIGNALED(status)) {
		fprintf(stderr, "fork_helper: a call in the child never finished (signal %d)\n",
		        WTERMSIG(status));
		return 1;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "fork_helper: a call in the child failed\n");
		return 1;
	}
	return 0;
}
