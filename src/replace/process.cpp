// SPDX-License-Identifier: MIT
// The process as the replace knows it: its ID and the generation a fork
// bumps, which tell a replace's own process from a child of a fork. Calls
// nothing of the replace.
#include "replace.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>

namespace zv {

namespace {

// The process as the replace knows it without asking the kernel each call:
// its ID, and a generation bumped in the child of each fork, read once and
// again in each child. Where the fork handler could not be registered, both
// are asked of the kernel each time.
std::atomic<pid_t> self_pid{0};
std::atomic<unsigned long> forks{1};
bool forks_watched = false;
pthread_once_t watch_once = PTHREAD_ONCE_INIT;

void forked()
{
	self_pid.store(getpid(), std::memory_order_relaxed);
	forks.fetch_add(1, std::memory_order_relaxed);
}

void watch_forks()
{
	self_pid.store(getpid(), std::memory_order_relaxed);
	forks_watched = pthread_atfork(nullptr, nullptr, forked) == 0;
}

} // namespace

pid_t process_id()
{
	pthread_once(&watch_once, watch_forks);
	return forks_watched ? self_pid.load(std::memory_order_relaxed) : getpid();
}

// Differs between a process and each child it forks; never 0.
unsigned long generation()
{
	pthread_once(&watch_once, watch_forks);
	return forks_watched ? forks.load(std::memory_order_relaxed)
	                     : static_cast<unsigned long>(getpid());
}

// Whether r was opened by this process, not the one it was forked from.
bool ours(const zv_replace *r)
{
	return r->gen == 0 || r->gen == generation();
}

} // namespace zv
