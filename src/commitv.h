/* SPDX-License-Identifier: MIT */
// The phases of a replace's commit, which zv_replacecommit runs for one save
// and zv_replacecommitv for a group, each phase over every save before the
// next.
#pragma once

#include "zv.h"

#include <cerrno>
#include <pthread.h>

namespace zv {

// 0, or why r cannot be committed: its remembered write failure, or EEXIST
// where a ZV_EXCL save's name is taken.
int commit_check(const zv_replace *r);
// Gives r's new file the old file's owner and access, and under ZV_NOSYNC
// writes its data out.
int commit_settle(zv_replace *r);
// Whether r's durable file is synced while still unnamed.
bool syncs_unnamed(const zv_replace *r);
// Names r's unnamed file under its temporary name; where that fails for
// good, copies it to a named file, and clears *synced.
int commit_link(zv_replace *r, bool *synced);
// Closes r's descriptor: 0 or the close's failure.
int commit_close(zv_replace *r);
// Puts r's file at its name.
int commit_publish(zv_replace *r);
// Flushes fd's file to the drive: 0, or -1 with errno set.
int sync_fd(int fd);

int replace_dirfd(const zv_replace *r);
const char *replace_base(const zv_replace *r);
unsigned replace_flags(const zv_replace *r);
// Whether r was opened by this process, not the one it was forked from.
bool replace_ours(const zv_replace *r);
// Releases what r holds, its temporary name too, and frees it.
void replace_free(zv_replace *r);

// Runs call with cancellation disabled: a cancellation point inside must
// not end the thread with a descriptor open or a temporary name left. Only
// regular files are written, so no call in it waits on another process; a
// pending cancel acts at the caller's next cancellation point. A failure is
// in errno too.
template <typename Call>
int whole(Call call)
{
	int old;
	pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
	int ret = call();
	pthread_setcancelstate(old, nullptr);
	if (ret)
		errno = ret;
	return ret;
}

} // namespace zv
