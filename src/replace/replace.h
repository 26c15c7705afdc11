/* SPDX-License-Identifier: MIT */
// What the files of the replace share: the target, the replace in progress,
// and the routines one file calls in another. Data flows open (api.cpp) →
// resolve (target.cpp) → access (access.cpp) → new file (newfile.cpp) →
// writes → commit (commit.cpp); process.cpp knows the process across forks.
#pragma once

#include "refusals.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace zv {

// Temporary names tried before giving up with EEXIST.
constexpr unsigned max_attempts = 100;
// The bits a new file is created with: set-ID bits given at the create
// would go at an unprivileged caller's first write, so the commit adds them.
constexpr mode_t permissions = 0777;

// A block from malloc, strdup, realloc, freed with it.
struct FreeDeleter {
	void operator()(char *p) const
	{
		free(p);
	}
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

#ifdef __linux__
// The calling thread's link to its descriptor fd, which names fd's file.
struct ProcPath {
	char text[48];
};

inline ProcPath proc_path(int fd)
{
	ProcPath p = {};
	(void)snprintf(p.text, sizeof p.text, "/proc/thread-self/fd/%d", fd);
	return p;
}
#endif

// The file a replace writes: the directory it lies in, its name there, the
// temporary name beside it (whose last six characters vary per try), and
// what the old file had. path holds base.
struct Target {
	int dirfd = -1;
	Buffer path;
	const char *base = nullptr;
	Buffer tmp;
	size_t tmp_len = 0;
	bool named = false; // tmp names a file of ours, to be removed on failure
	struct stat sb = {};
	bool exists = false;
	Buffer acl;
	ssize_t acl_len = 0; // 0: no ACL; -1: none could be read
	zv::Mount mount;     // the directory's
};

// target.cpp: the name resolved once in its directory.
int find_target(const char *filename, bool exclusive, Target *t);
void vary_name(Target *t, unsigned attempt);
int may_use(const Target &t, uid_t owner);
int may_follow(const Target &t);
bool rename_barred(const Target &t);

// access.cpp: the old file's access, read and kept.
int read_access(Target *t);
int keep_access(int fd, Target *t);

// process.cpp: the process, and the generation each fork bumps.
pid_t process_id();
unsigned long generation();

} // namespace zv

// A replace in progress: the target, the new file open at fd, and what its
// commit does. gen is the generation of the process that opened it through
// zv_replaceopen (0 inside zv_replacedata), the only one that may name or
// remove its file.
struct zv_replace {
	zv::Target t;
	int fd = -1;
	unsigned flags = 0;
	mode_t mode = 0;      // a new target's, set-ID bits and all; 0600 over an old one
	bool unnamed = false; // fd has no name yet: it is linked in by the commit
	int err = 0;          // a write's failure, which the commit reports
	unsigned long gen = 0;
	bool in_place = false; // fd is the named file itself, written through (ZV_INPLACE)
	bool regular = false;  // and that file is a regular one
};

namespace zv {

// process.cpp
bool ours(const zv_replace *r);

// newfile.cpp: the new file, unnamed or named, linked or copied.
int new_unnamed(zv_replace *r);
int new_named(Target *t, mode_t mode, int *fd);
int link_unnamed(Target *t, int fd);
int copy_to_named(zv_replace *r);

// commit.cpp: the writes made the target's contents, and the release.
int commit(zv_replace *r);
void release(zv_replace *r);
// release, then r's destructor and free: a handle from zv_replaceopen.
void dispose(zv_replace *r);
int sync_fd(int fd);
int write_out(int fd, bool wait);
// The commit's phases, which zv_replacecommit runs for one save and
// zv_replacecommitv for a group, each phase over every save before the next.
// 0, or why r cannot be committed: its remembered write failure, or EEXIST
// where a ZV_EXCL save's name is taken.
int commit_check(const zv_replace *r);
// Gives r's new file the old file's owner and access, and under ZV_NOSYNC
// (not ZV_LAZY) writes its data out.
int commit_settle(zv_replace *r);
// Whether r's durable file is synced while still unnamed; where that asked
// for its file system's magic (fs_magic), *fs holds it.
bool syncs_unnamed(const zv_replace *r, int64_t *fs);
// Names r's unnamed file under its temporary name; where that fails for
// good, copies it to a named file, and clears *synced.
int commit_link(zv_replace *r, bool *synced);
// Closes r's descriptor: 0 or the close's failure.
int commit_close(zv_replace *r);
// Puts r's file at its name.
int commit_publish(zv_replace *r);

// inplace.cpp: ZV_INPLACE, the file a name holds written through where the
// name cannot be replaced.
int resolved_in_place(zv_replace *r, int err);
int open_in_place(zv_replace *r, bool link);
int commit_in_place(zv_replace *r);

// Runs call with cancellation disabled: a cancellation point inside must
// not end the thread with a descriptor open or a temporary name left. But in
// place (ZV_INPLACE: a FIFO's open waits for a reader, a pipe's write for
// room), only regular files are written, so no call in it waits on another
// process; a pending cancel acts at the caller's next cancellation point. A
// failure is in errno too.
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
