// SPDX-License-Identifier: MIT
// zv_replacedata on real files: what it keeps, where links lead it, how it
// fails, and what readers and a killed writer leave behind.
#include "fixtures.h"
#include "replace_fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using fixtures::entries;
using fixtures::mode_of;
using fixtures::pattern;
using fixtures::read_file;
using fixtures::version;
using fixtures::version_of;
using fixtures::write_file;
using Names = std::vector<std::string>;

namespace {

class Replace : public ::testing::Test {
      protected:
	void TearDown() override
	{
		EXPECT_EQ(fixtures::open_fds(), fds_) << "a descriptor was left open";
	}

	int replace(const std::string &path, const std::string &bytes, unsigned flags = 0)
	{
		return zv_replacedata(path.c_str(), bytes.data(), bytes.size(), flags);
	}

	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
	std::string old_ = pattern(5000, 3);
	std::string new_ = pattern(3000, 4);
	int fds_ = fixtures::open_fds();
};

bool is_link(const std::string &path)
{
	struct stat sb {};
	return lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

TEST_F(Replace, ExistingFileKeepsItsMode)
{
	for (mode_t mode : {0600u, 0644u, 0755u, 0400u, 04755u, 0u}) {
		// A fresh file each time: only root may rewrite the last one's 0400.
		unlink(path_.c_str());
		write_file(path_, old_);
		ASSERT_EQ(chmod(path_.c_str(), mode), 0);
		for (unsigned flags : {0u, ZV_SYNC}) {
			EXPECT_EQ(replace(path_, new_, flags), 0) << std::oct << mode;
			EXPECT_EQ(mode_of(path_), mode) << std::oct << mode;
			// Readable and writable again for a run that is not root.
			ASSERT_EQ(chmod(path_.c_str(), mode | 0600), 0);
			EXPECT_EQ(read_file(path_), new_);
			ASSERT_EQ(chmod(path_.c_str(), mode), 0);
			EXPECT_EQ(entries(dir_.path()), Names{"f"});
		}
	}
}

TEST_F(Replace, ExistingFileKeepsOwnerAndGroupAsRoot)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root may give a file to another user";
	write_file(path_, old_);
	ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
	ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
	ASSERT_EQ(replace(path_, new_), 0);
	struct stat sb {};
	ASSERT_EQ(stat(path_.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_uid, 65534u);
	EXPECT_EQ(sb.st_gid, 65534u);
	EXPECT_EQ(sb.st_mode & 07777, 0604u);
}

TEST_F(Replace, NewFileGets0640LessTheUmask)
{
	for (mode_t mask : {0000u, 0022u, 0027u, 0077u, 0277u}) {
		fixtures::Umask m(mask);
		unlink(path_.c_str());
		EXPECT_EQ(replace(path_, new_), 0);
		EXPECT_EQ(read_file(path_), new_);
		EXPECT_EQ(mode_of(path_), 0640 & ~mask) << std::oct << mask;
	}
}

TEST_F(Replace, SizeZeroWithNullBuffer)
{
	for (bool existed : {false, true}) {
		if (existed)
			write_file(path_, old_);
		EXPECT_EQ(zv_replacedata(path_.c_str(), nullptr, 0, ZV_SYNC), 0);
		EXPECT_EQ(read_file(path_), "");
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// Links lead the replace to the file they name; the links stay links.
TEST_F(Replace, FollowsSymbolicLinks)
{
	fixtures::Umask m(022);
	const struct {
		const char *name;
		std::vector<std::pair<const char *, const char *>> links; // name, target
		bool target_exists;
		const char *path;   // what is replaced, under dir_
		const char *target; // where the bytes land
	} rows[] = {
	    {"one link", {{"l", "t"}}, true, "l", "t"},
	    {"a chain", {{"a", "b"}, {"b", "sub/c"}, {"sub/c", "../t"}}, true, "a", "t"},
	    {"relative to the link's directory", {{"sub/l", "../t"}}, true, "sub/l", "t"},
	    {"absolute", {{"l", "ABS"}}, true, "l", "t"},
	    {"dangling link creates its target", {{"l", "sub/new"}}, false, "l", "sub/new"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		fixtures::TempDir d;
		ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
		if (row.target_exists) {
			write_file(d / "t", old_);
			ASSERT_EQ(chmod((d / "t").c_str(), 0604), 0);
		}
		for (const auto &l : row.links) {
			std::string to = strcmp(l.second, "ABS") ? l.second : d / "t";
			ASSERT_EQ(symlink(to.c_str(), (d / l.first).c_str()), 0);
		}
		ASSERT_EQ(replace(d / row.path, new_), 0);
		EXPECT_EQ(read_file(d / row.target), new_);
		EXPECT_EQ(mode_of(d / row.target), row.target_exists ? 0604u : 0640u);
		for (const auto &l : row.links)
			EXPECT_TRUE(is_link(d / l.first)) << l.first;
		// The links, the target and sub: no temporary name is left.
		EXPECT_EQ(entries(d.path()).size() + entries(d / "sub").size(),
		          row.links.size() + 2);
	}
}

// Each refusal touches nothing: the old file keeps its bytes and mode, and
// nothing is added beside it.
TEST_F(Replace, RefusesAndTouchesNothing)
{
	write_file(path_, old_);
	ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
	ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
	ASSERT_EQ(symlink("d", (dir_ / "to_d").c_str()), 0);
	ASSERT_EQ(symlink("loop2", (dir_ / "loop1").c_str()), 0);
	ASSERT_EQ(symlink("loop1", (dir_ / "loop2").c_str()), 0);
	ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
	const Names all = entries(dir_.path());
	const struct {
		std::string path;
		unsigned flags;
		int err;
	} rows[] = {
	    {path_, 2, EINVAL},
	    {path_, ~0u, EINVAL},
	    {dir_ / "d", 0, EISDIR},
	    {dir_ / "to_d", 0, EISDIR},
	    {dir_ / "loop1", 0, ELOOP},
	    {dir_ / "fifo", 0, EINVAL},
	    {dir_ / "missing/f", 0, ENOENT},
	    {dir_ / "missing/f", ZV_SYNC, ENOENT},
	    {path_ + "/f", 0, ENOTDIR},
	    {"", 0, ENOENT},
	};
	for (const auto &row : rows) {
		EXPECT_EQ(replace(row.path, new_, row.flags), row.err) << row.path;
		EXPECT_EQ(read_file(path_), old_);
		EXPECT_EQ(mode_of(path_), 0604u);
		EXPECT_EQ(entries(dir_.path()), all);
		EXPECT_EQ(entries(dir_ / "d"), Names{});
	}
}

// CI runs as root, which may write anywhere: the child drops to nobody. A
// directory of mode 0555 is closed to its owner too, for a run as a user.
TEST_F(Replace, UnwritableDirectoryGivesEacces)
{
	write_file(path_, old_);
	ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
	ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
	for (unsigned flags : {0u, ZV_SYNC}) {
		int err = fixtures::in_unprivileged_child(
		    [&] { return zv_replacedata(path_.c_str(), new_.data(), new_.size(), flags); });
		EXPECT_EQ(err, EACCES) << flags;
		EXPECT_EQ(read_file(path_), old_);
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
	chmod(dir_.path().c_str(), 0755);
}

// A small tmpfs that the new bytes do not fit in: the real ENOSPC.
TEST_F(Replace, FullFileSystemLeavesTheOldFile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting a small tmpfs needs root";
	std::string mnt = dir_ / "mnt";
	ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
	if (mount("zv-test", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
		GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
	struct Unmount {
		std::string at;
		~Unmount()
		{
			umount2(at.c_str(), MNT_DETACH);
		}
	} unmount{mnt};
	std::string f = mnt + "/f", big = pattern(1 << 20, 5);
	write_file(f, old_);
	ASSERT_EQ(chmod(f.c_str(), 0604), 0);
	for (unsigned flags : {0u, ZV_SYNC}) {
		EXPECT_EQ(replace(f, big, flags), ENOSPC);
		EXPECT_EQ(read_file(f), old_);
		EXPECT_EQ(mode_of(f), 0604u);
		EXPECT_EQ(entries(mnt), Names{"f"});
	}
	// The space the failed attempts took is free again.
	EXPECT_EQ(replace(f, pattern(200 << 10, 6)), 0);
}

// Replaces path with versions first, first + step, ... until stopped or
// count is reached; returns the number of failed calls.
int cycle_versions(const std::string &path, unsigned first, unsigned step, unsigned count,
                   const volatile bool *stop = nullptr)
{
	int failed = 0;
	for (unsigned i = 0; i < count && !(stop && *stop); i++) {
		std::string v = version(first + i * step);
		failed += zv_replacedata(path.c_str(), v.data(), v.size(), 0) != 0;
	}
	return failed;
}

// Loads path until done() and fails the test on any load that is not one
// whole version; returns the number of loads.
int read_versions(const std::string &path, const std::function<bool()> &done)
{
	int loads = 0;
	while (!done()) {
		void *buf = nullptr;
		size_t size = 0;
		int err = zv_undumpdata(path.c_str(), &buf, &size);
		EXPECT_EQ(err, 0) << strerror(err);
		if (err)
			return loads;
		std::string bytes(static_cast<char *>(buf), size);
		free(buf);
		EXPECT_NE(version_of(bytes), -1) << "a load saw " << size << " bytes of a mix";
		loads++;
	}
	return loads;
}

// A writer process cycles through versions while this one loads the path.
TEST_F(Replace, ReaderSeesOnlyWholeVersions)
{
	write_file(path_, version(0));
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0)
		_exit(cycle_versions(path_, 1, 1, 3000) ? 1 : 0);
	int status = -1;
	int loads =
	    read_versions(path_, [&] { return waitpid(writer, &status, WNOHANG) == writer; });
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "a replace failed";
	EXPECT_EQ(version_of(read_file(path_)), static_cast<int>(3000 % 251));
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
	RecordProperty("loads", loads);
}

// Threads replacing one path never meet on a temporary name, and a reader
// among them sees whole versions only.
TEST_F(Replace, ConcurrentThreadsOnOnePath)
{
	write_file(path_, version(0));
	constexpr unsigned writers = 4, each = 300;
	std::vector<int> failed(writers);
	std::vector<std::thread> threads;
	for (unsigned w = 0; w < writers; w++)
		threads.emplace_back(
		    [&, w] { failed[w] = cycle_versions(path_, w + 1, writers, each); });
	std::atomic<unsigned> finished{0};
	std::thread reader(
	    [&] { read_versions(path_, [&] { return finished.load() == writers; }); });
	for (auto &t : threads) {
		t.join();
		finished++;
	}
	reader.join();
	EXPECT_EQ(failed, std::vector<int>(writers, 0));
	EXPECT_NE(version_of(read_file(path_)), -1);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

// A cancel that is pending when a replace starts waits for it: the thread
// ends at its next cancellation point, with the new contents in place, no
// temporary name and no descriptor left.
TEST_F(Replace, PendingCancelWaitsForTheWholeReplace)
{
	write_file(path_, old_);
	std::atomic<bool> pending{false};
	int ret = -1;
	EXPECT_TRUE(fixtures::ends_cancelled(
	    [&] {
		    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
		    while (!pending)
			    sched_yield();
		    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
		    ret = zv_replacedata(path_.c_str(), new_.data(), new_.size(), ZV_SYNC);
		    pthread_testcancel();
	    },
	    [&](pthread_t t) {
		    pthread_cancel(t);
		    pending = true;
	    }));
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(read_file(path_), new_);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

// A writer killed at random moments leaves one whole version, and at most a
// temporary name: a whole version from a kill between linking the unnamed
// file in and the rename; without one, from a kill after the named file's
// creation, maybe partly written.
TEST_F(Replace, KilledWriterLeavesOneWholeVersion)
{
	constexpr int kills = 200;
	bool unnamed = fixtures::unnamed_temporaries(dir_.path());
	std::mt19937 rng(12345);
	std::uniform_int_distribution<int> pause_us(0, 3000);
	write_file(path_, version(0));
	int left = 0;
	for (int k = 0; k < kills; k++) {
		pid_t writer = fork();
		ASSERT_GE(writer, 0);
		if (writer == 0)
			_exit(cycle_versions(path_, static_cast<unsigned>(k) * 7 + 1, 1, ~0u));
		usleep(static_cast<useconds_t>(pause_us(rng)));
		kill(writer, SIGKILL);
		int status = 0;
		ASSERT_EQ(waitpid(writer, &status, 0), writer);
		ASSERT_NE(version_of(read_file(path_)), -1) << "after kill " << k;
		for (const std::string &name : entries(dir_.path())) {
			if (name == "f")
				continue;
			EXPECT_TRUE(fixtures::temp_name_of("f", name)) << name;
			if (unnamed) {
				EXPECT_NE(version_of(read_file(dir_ / name)), -1) << name;
			}
			unlink((dir_ / name).c_str());
			left++;
		}
	}
	RecordProperty("kills", kills);
	RecordProperty("kills_leaving_a_temporary_name", left);
	std::printf("%d of %d kills left a temporary name\n", left, kills);
}

} // namespace
