// SPDX-License-Identifier: MIT
#include "held.h"

#include "net.h"
#include "open.h"

#include <cstdlib>
#include <pthread.h>

namespace zv {
namespace {

struct held {
	void **block;
	// Negative for none: read_to_end passes -1, zv_undumpdata the descriptor it opened.
	int own;
};

void release_held(void *arg)
{
	auto *h = static_cast<held *>(arg);
	free(*h->block);
	*h->block = nullptr;
	if (h->own >= 0)
		close_file(h->own);
}

} // namespace

ssize_t read_held(int fd, void *dst, size_t count, void **block, int own)
{
	held h = {block, own};
	ssize_t sret;

	pthread_cleanup_push(release_held, &h);
	sret = net_read(fd, dst, count);
	// Popped without running: once the read returns, even with -1, block and descriptor are still
	// the caller's to release.
	pthread_cleanup_pop(0);
	return sret;
}

} // namespace zv
