// SPDX-License-Identifier: MIT
// zv_replacecommitv on real files: each save's result, the group aborted
// whole before any name moves, saves in several directories and file
// systems with their own flags, a forked child's group, threads.
#include "fixtures.h"
#include "replace_fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fixtures::entries;
using fixtures::pattern;
using fixtures::read_file;
using fixtures::write_file;
using Names = std::vector<std::string>;

namespace {

// A save of the group: its path, flags and new bytes.
struct Item {
	std::string path;
	unsigned flags;
	std::string bytes;
};

// Opens and writes each item's save; null where that fails.
std::vector<zv_replace *> opened(const std::vector<Item> &items)
{
	std::vector<zv_replace *> r;
	for (const Item &it : items) {
		zv_replace *h = nullptr;
		int err = zv_replaceopen(it.path.c_str(), it.flags, 0644, &h);
		if (!err)
			err = zv_replacewrite(h, it.bytes.data(), it.bytes.size());
		EXPECT_EQ(err, 0) << it.path << ": " << strerror(err);
		if (err) {
			zv_replaceabort(h);
			h = nullptr;
		}
		r.push_back(h);
	}
	return r;
}

// Commits the group, and returns its result with each save's in *err.
int committed(const std::vector<zv_replace *> &r, std::vector<int> *err)
{
	err->assign(r.size(), -1);
	errno = 0;
	int ret = zv_replacecommitv(r.data(), r.size(), err->data());
	if (ret) {
		EXPECT_EQ(errno, ret);
	}
	return ret;
}

class Group : public fixtures::DescriptorsChecked<> {
      protected:
	// Ten files f0..f9, each holding its old version.
	void SetUp() override
	{
		for (unsigned i = 0; i < 10; i++) {
			names_.push_back("f" + std::to_string(i));
			write_file(dir_ / names_.back(), old(i));
			items_.push_back({dir_ / names_.back(), 0, pattern(4096 + i, 20 + i)});
		}
	}

	static std::string old(unsigned i)
	{
		return pattern(3000 + i, i + 1);
	}

	// The first new_to files hold their new versions, the others their old
	// ones, and, where pending is false, no temporary name is left.
	void expect_files(unsigned new_to, bool pending = false) const
	{
		for (unsigned i = 0; i < items_.size(); i++)
			EXPECT_TRUE(read_file(items_[i].path) ==
			            (i < new_to ? items_[i].bytes : old(i)))
			    << names_[i] << (i < new_to ? " is not new" : " is not old");
		if (!pending) {
			EXPECT_EQ(entries(dir_.path()), names_);
		}
	}

	fixtures::TempDir dir_;
	Names names_;
	std::vector<Item> items_;
};

TEST_F(Group, CommitsEverySave)
{
	std::vector<int> err;
	EXPECT_EQ(committed(opened(items_), &err), 0);
	EXPECT_EQ(err, std::vector<int>(10, 0));
	expect_files(10);
}

TEST_F(Group, NoSaveIsNothing)
{
	errno = EBADF;
	EXPECT_EQ(zv_replacecommitv(nullptr, 0, nullptr), 0);
	EXPECT_EQ(errno, EBADF);
	expect_files(0);
}

// One save's failure found before any name moves aborts the group: each
// save's own failure, ECANCELED for the others, every old file whole and no
// temporary name.
TEST_F(Group, FailureBeforeAnyNameMovesAbortsEverySave)
{
	const struct {
		const char *name;
		int err;
		// Spoils the third save (and, for one twice, the fifth), given
		// the items before they are opened and the handles after.
		std::function<void(std::vector<Item> *)> before;
		std::function<void(std::vector<zv_replace *> *)> after;
	} cases[] = {
	    {"the same name twice", EINVAL,
	     [](std::vector<Item> *items) { (*items)[4].path = (*items)[2].path; }, nullptr},
	    {"the same name twice by another path", EINVAL,
	     [this](std::vector<Item> *items) {
		     (*items)[4].path = dir_.path() + "/./" + names_[2];
	     },
	     nullptr},
	    {"a ZV_EXCL name taken", EEXIST,
	     [](std::vector<Item> *items) { (*items)[2].flags = ZV_EXCL; }, nullptr},
	    {"the same handle twice", EINVAL, nullptr,
	     [](std::vector<zv_replace *> *r) {
		     zv_replaceabort((*r)[4]);
		     (*r)[4] = (*r)[2];
	     }},
	    {"a null handle", EINVAL, nullptr,
	     [](std::vector<zv_replace *> *r) {
		     zv_replaceabort((*r)[2]);
		     (*r)[2] = nullptr;
	     }},
	    {"a write that failed", EFBIG, nullptr,
	     [](std::vector<zv_replace *> *r) {
		     // Past the file size limit, with SIGXFSZ ignored, a write
		     // fails with EFBIG, which the commit reports.
		     struct rlimit old = {};
		     ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
		     struct rlimit low = old;
		     low.rlim_cur = 8192;
		     void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
		     ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
		     std::string more = pattern(8192, 9);
		     int err = zv_replacewrite((*r)[2], more.data(), more.size());
		     EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
		     signal(SIGXFSZ, was);
		     EXPECT_EQ(err, EFBIG);
	     }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Item> items = items_;
		if (c.before)
			c.before(&items);
		std::vector<zv_replace *> r = opened(items);
		if (c.after)
			c.after(&r);
		std::vector<int> err;
		EXPECT_EQ(committed(r, &err), c.err);
		for (unsigned i = 0; i < err.size(); i++) {
			bool twice = c.err == EINVAL && strstr(c.name, "twice");
			bool own = i == 2 || (i == 4 && twice);
			EXPECT_EQ(err[i], own ? c.err : ECANCELED) << "save " << i;
		}
		expect_files(0);
	}
}

// A tmpfs that fills at the third of ten saves: its write and every later
// one fail with ENOSPC, and the commit aborts the group and frees the space.
TEST_F(Group, FullFileSystemAtTheThirdSave)
{
	fixtures::TempDir top;
	fixtures::SmallTmpfs mnt(top.path(), 256 << 10);
	if (!mnt.why().empty())
		GTEST_SKIP() << mnt.why();
	std::vector<Item> items;
	for (unsigned i = 0; i < 10; i++) {
		write_file(mnt / names_[i], old(i));
		items.push_back({mnt / names_[i], 0, pattern(i == 2 ? 1 << 20 : 4096, 30 + i)});
	}
	std::vector<zv_replace *> r;
	for (unsigned i = 0; i < items.size(); i++) {
		zv_replace *h = nullptr;
		ASSERT_EQ(zv_replaceopen(items[i].path.c_str(), 0, 0644, &h), 0);
		EXPECT_EQ(zv_replacewrite(h, items[i].bytes.data(), items[i].bytes.size()),
		          i >= 2 ? ENOSPC : 0)
		    << "save " << i;
		r.push_back(h);
	}
	std::vector<int> err;
	EXPECT_EQ(committed(r, &err), ENOSPC);
	for (unsigned i = 0; i < err.size(); i++)
		EXPECT_EQ(err[i], i >= 2 ? ENOSPC : ECANCELED) << "save " << i;
	for (unsigned i = 0; i < items.size(); i++)
		EXPECT_TRUE(read_file(items[i].path) == old(i)) << names_[i] << " is not old";
	EXPECT_EQ(entries(mnt.path()), names_);
	// The space the aborted saves took is free again.
	items[2].bytes = pattern(128 << 10, 6);
	EXPECT_EQ(committed(opened(items), &err), 0);
}

// Saves in three directories on two file systems, with their own flags:
// durable, ZV_NOSYNC, and ZV_EXCL on a new name.
TEST_F(Group, DirectoriesFileSystemsAndFlags)
{
	fixtures::TempDir other;
	std::string shm_dir = "/dev/shm/zv-group-XXXXXX";
	if (!mkdtemp(&shm_dir[0]))
		GTEST_SKIP() << "no second file system at /dev/shm here: " << strerror(errno);
	const unsigned flags[] = {0, ZV_NOSYNC, ZV_EXCL, ZV_EXCL | ZV_NOSYNC};
	std::vector<Item> items;
	for (const std::string &dir : {dir_.path(), other.path(), shm_dir})
		for (unsigned f : flags) {
			std::string name = "g" + std::to_string(f);
			if (!(f & ZV_EXCL))
				write_file(dir + "/" + name, "old");
			items.push_back({dir + "/" + name, f, pattern(5000 + f, f + 7)});
		}
	std::vector<int> err;
	EXPECT_EQ(committed(opened(items), &err), 0);
	EXPECT_EQ(err, std::vector<int>(items.size(), 0));
	for (const Item &it : items)
		EXPECT_TRUE(read_file(it.path) == it.bytes) << it.path;
	Names want = {"g0", "g2", "g4", "g6"};
	EXPECT_EQ(entries(other.path()), want);
	EXPECT_EQ(entries(shm_dir), want);
	for (const Item &it : items)
		if (it.path.compare(0, shm_dir.size(), shm_dir) == 0)
			unlink(it.path.c_str());
	rmdir(shm_dir.c_str());
}

// Saves that move no name or skip the write-out share a group with the
// durable ones: a FIFO drained by a child and /dev/null, written in place
// (ZV_INPLACE), synced where regular and closed with the settling; a
// ZV_LAZY save, renamed like any other.
TEST_F(Group, InPlaceAndLazySaves)
{
	const std::string fifo = dir_ / "fifo";
	const std::string lazy = dir_ / "lazy";
	const std::string bytes = pattern(1 << 20, 6);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	write_file(lazy, "old");
	const struct {
		const char *name;
		std::string path;
		unsigned flags;
		bool drained; // read by a child, which has the bytes in order
	} cases[] = {
	    {"a FIFO drained by a child", fifo, ZV_INPLACE, true},
	    {"/dev/null", "/dev/null", ZV_INPLACE, false},
	    {"a ZV_LAZY save", lazy, ZV_LAZY, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pid_t pid = 0;
		if (c.drained) {
			pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
				fixtures::child_exit(
				    fd >= 0 && fixtures::drain_slowly(fd) == bytes ? 0 : 1);
			}
		}
		std::vector<Item> items = items_;
		items.insert(items.begin() + 3, {c.path, c.flags, bytes});
		std::vector<int> err;
		int ret = committed(opened(items), &err);
		if (pid && ret)
			kill(pid, SIGKILL);
		EXPECT_EQ(ret, 0) << strerror(ret);
		EXPECT_EQ(err, std::vector<int>(items.size(), 0));
		if (pid) {
			int status = 0;
			ASSERT_EQ(fixtures::wait_pid(pid, &status), pid);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
			    << "the reader did not get the bytes in order";
		}
		struct stat sb = {};
		ASSERT_EQ(stat(fifo.c_str(), &sb), 0);
		EXPECT_TRUE(S_ISFIFO(sb.st_mode));
		if (c.path == lazy) {
			EXPECT_TRUE(read_file(lazy) == bytes);
		}
		for (unsigned i = 0; i < items_.size(); i++)
			EXPECT_TRUE(read_file(items_[i].path) == items_[i].bytes) << names_[i];
		Names want = names_;
		want.insert(want.end(), {"fifo", "lazy"});
		std::sort(want.begin(), want.end());
		EXPECT_EQ(entries(dir_.path()), want);
		for (unsigned i = 0; i < items_.size(); i++)
			write_file(items_[i].path, old(i));
	}
}

// A forked child commits none of its parent's saves: each fails with EPERM,
// and the parent's files and handles are left to the parent, whose commit
// then goes through.
TEST_F(Group, ForkedChildCommitsNothing)
{
	std::vector<zv_replace *> r = opened(items_);
	int child = fixtures::in_child([&] {
		std::vector<int> err(r.size(), -1);
		int ret = zv_replacecommitv(r.data(), r.size(), err.data());
		for (int e : err)
			if (e != EPERM)
				return 100;
		return ret;
	});
	EXPECT_EQ(child, EPERM);
	// Files created under their temporary names stay the parent's.
	expect_files(0, !fixtures::unnamed_temporaries(dir_.path()));
	std::vector<int> err;
	EXPECT_EQ(committed(r, &err), 0);
	expect_files(10);
}

// Each of four threads commits a group of its own into one directory.
TEST_F(Group, ThreadsCommitTheirOwnGroups)
{
	constexpr unsigned threads = 4, saves = 8;
	std::vector<std::vector<Item>> groups(threads);
	for (unsigned t = 0; t < threads; t++)
		for (unsigned i = 0; i < saves; i++)
			groups[t].push_back({dir_ / ("t" + std::to_string(t * saves + i)), 0,
			                     pattern(2000 + t * saves + i, t + i)});
	std::atomic<int> failed{0};
	std::vector<std::thread> running;
	for (unsigned t = 0; t < threads; t++)
		running.emplace_back([&, t] {
			std::vector<zv_replace *> r = opened(groups[t]);
			if (zv_replacecommitv(r.data(), r.size(), nullptr) != 0)
				failed++;
		});
	for (auto &th : running)
		th.join();
	EXPECT_EQ(failed.load(), 0);
	for (const auto &g : groups)
		for (const Item &it : g)
			EXPECT_TRUE(read_file(it.path) == it.bytes) << it.path;
	EXPECT_EQ(entries(dir_.path()).size(), names_.size() + threads * saves);
}

// The commit runs whole with a cancel pending, which acts at the thread's
// next cancellation point.
TEST_F(Group, CommitsWholeThoughCancelled)
{
	std::atomic<int> result{-1};
	EXPECT_TRUE(fixtures::ends_cancelled(
	    [&] {
		    std::vector<zv_replace *> r = opened(items_);
		    pthread_cancel(pthread_self());
		    result = zv_replacecommitv(r.data(), r.size(), nullptr);
		    pthread_testcancel();
	    },
	    [](pthread_t) {}));
	EXPECT_EQ(result.load(), 0);
	expect_files(10);
}

} // namespace
