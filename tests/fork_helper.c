/* SPDX-License-Identifier: MIT */
/*
 * Forks while another thread is inside dl_iterate_phdr, whose lock the child
 * inherits held for good, then loads a file of 256 KiB in the child, the
 * child's first load past the size at which the library chooses its block.
 * Exits 0 if the child's load finished with the file's bytes. A child stuck
 * on the lock is ended by its alarm, a minute on: the wait is bounded, and
 * nothing is timed.
 */
#define _GNU_SOURCE
#include <zv.h>

#include <errno.h>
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
		void *buf = NULL;
		size_t got = 0;
		alarm(60);
		int err = zv_undumpdata(file, &buf, &got);
		_exit(err == 0 && got == size && memcmp(buf, want, size) == 0 ? 0 : 1);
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
		fprintf(stderr, "fork_helper: the child's load never finished (signal %d)\n",
		        WTERMSIG(status));
		return 1;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "fork_helper: the child's load failed\n");
		return 1;
	}
	return 0;
}
