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
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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
	struct stat sb = {};
	return lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

TEST_F(Replace, ExistingFileKeepsItsMode)
{
	for (mode_t mode : {0600u, 0644u, 0755u, 0400u, 04755u, 0u}) {
		// A fresh file each time: only root may rewrite the last one's 0400.
		unlink(path_.c_str());
		write_file(path_, old_);
		ASSERT_EQ(chmod(path_.c_str(), mode), 0);
		for (unsigned flags : {0u, ZV_NOSYNC}) {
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
	struct stat sb = {};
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
		EXPECT_EQ(zv_replacedata(path_.c_str(), nullptr, 0, ZV_NOSYNC), 0);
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

// Linux follows 40 links in a row and no more.
TEST_F(Replace, ChainsOfFortyLinksAndNoMore)
{
	for (int links : {40, 41}) {
		SCOPED_TRACE(links);
		fixtures::TempDir d;
		write_file(d / "t", old_);
		for (int i = 0; i < links; i++) {
			std::string to = i + 1 < links ? "l" + std::to_string(i + 1) : "t";
			ASSERT_EQ(symlink(to.c_str(), (d / ("l" + std::to_string(i))).c_str()), 0);
		}
		EXPECT_EQ(replace(d / "l0", new_), links == 40 ? 0 : ELOOP);
		EXPECT_TRUE(read_file(d / "t") == (links == 40 ? new_ : old_));
		EXPECT_EQ(entries(d.path()).size(), static_cast<size_t>(links) + 1);
	}
}

// A name without a slash is in the working directory, and so is a link's
// target without one; a name too long to fit whole in a temporary name
// is cut there.
TEST_F(Replace, NamesWithoutSlashAndLongNames)
{
	std::string longest(250, 'n');
	write_file(path_, old_);
	write_file(dir_ / longest, old_);
	ASSERT_EQ(symlink("f", (dir_ / "l").c_str()), 0);
	int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(cwd, 0);
	ASSERT_EQ(chdir(dir_.path().c_str()), 0);
	int plain = replace("f", new_);
	int link = replace("l", old_);
	int long_name = replace(longest, new_);
	ASSERT_EQ(fchdir(cwd), 0);
	close(cwd);
	EXPECT_EQ(plain, 0);
	EXPECT_EQ(link, 0);
	EXPECT_EQ(long_name, 0);
	EXPECT_TRUE(read_file(path_) == old_);
	EXPECT_TRUE(read_file(dir_ / longest) == new_);
	EXPECT_EQ(entries(dir_.path()), (Names{"f", "l", longest}));
}

// Turns fs.protected_symlinks on, where this process may, until destroyed.
struct ProtectedSymlinks {
	static constexpr const char *path = "/proc/sys/fs/protected_symlinks";
	int old = -1;
	bool set = false;

	ProtectedSymlinks()
	{
		if (FILE *f = fopen(path, "r")) {
			if (fscanf(f, "%d", &old) != 1)
				old = -1;
			fclose(f);
		}
		set = old == 1 || (old == 0 && write_value(1));
	}
	~ProtectedSymlinks()
	{
		if (old == 0 && set)
			write_value(0);
	}
	ProtectedSymlinks(const ProtectedSymlinks &) = delete;
	ProtectedSymlinks &operator=(const ProtectedSymlinks &) = delete;

	static bool write_value(int v)
	{
		FILE *f = fopen(path, "w");
		if (!f)
			return false;
		bool ok = fprintf(f, "%d\n", v) > 0;
		return fclose(f) == 0 && ok;
	}
};

// In a sticky directory that anyone may write, a link is followed only if
// it belongs to the caller or to the directory's owner, as the kernel's
// protected_symlinks has it, whatever that setting says.
TEST_F(Replace, ProtectedSymlinks)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root may give a link to another user";
	const uid_t nobody = 65534;
	const struct {
		mode_t dir_mode;
		uid_t dir_owner, link_owner;
		int err;
	} rows[] = {
	    {01777, 0, nobody, EACCES}, {01777, 0, 0, 0},      // the caller's own
	    {01777, nobody, nobody, 0},                        // the directory owner's
	    {01777, nobody, 0, 0},      {00777, 0, nobody, 0}, // not sticky
	    {01775, 0, nobody, 0},                             // not world-writable
	};
	// The kernel's rule on for the length of the test, so that an open
	// can be compared; the setting is restored after.
	ProtectedSymlinks on;
	for (const auto &row : rows) {
		SCOPED_TRACE(::testing::Message() << std::oct << row.dir_mode << std::dec << " "
		                                  << row.dir_owner << " " << row.link_owner);
		fixtures::TempDir d;
		std::string tmp = d / "tmp", secret = d / "passwd", evil = tmp + "/evil";
		ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
		ASSERT_EQ(chown(tmp.c_str(), row.dir_owner, 0), 0);
		ASSERT_EQ(chmod(tmp.c_str(), row.dir_mode), 0);
		write_file(secret, old_);
		ASSERT_EQ(symlink("../passwd", evil.c_str()), 0);
		ASSERT_EQ(lchown(evil.c_str(), row.link_owner, 0), 0);
		EXPECT_EQ(replace(evil, new_), row.err);
		EXPECT_TRUE(read_file(secret) == (row.err ? old_ : new_));
		EXPECT_EQ(entries(tmp), Names{"evil"});
		// The kernel says the same of an open, when its rule is on.
		if (on.set) {
			int fd = open(evil.c_str(), O_RDONLY | O_CLOEXEC);
			EXPECT_EQ(fd < 0 ? errno : 0, row.err);
			if (fd >= 0)
				close(fd);
		}
	}
}

// A link in /proc names an open file, whatever its text says: refused, and
// nothing is created under that text.
TEST_F(Replace, RefusesLinksInProc)
{
	if (access("/proc/self/fd", F_OK) != 0)
		GTEST_SKIP() << "no /proc here";
	std::string scratch = dir_ / "scratch";
	write_file(scratch, old_);
	int fd = open(scratch.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(unlink(scratch.c_str()), 0);
	std::string magic = "/proc/self/fd/" + std::to_string(fd);
	ASSERT_EQ(symlink(magic.c_str(), (dir_ / "to_magic").c_str()), 0);
	EXPECT_EQ(replace(magic, new_), ELOOP);
	EXPECT_EQ(replace(dir_ / "to_magic", new_), ELOOP);
	EXPECT_EQ(entries(dir_.path()), Names{"to_magic"});
	struct stat sb = {};
	EXPECT_EQ(fstat(fd, &sb), 0);
	EXPECT_EQ(sb.st_size, static_cast<off_t>(old_.size()));
	close(fd);
}

// A thread with a descriptor table of its own (unshare(CLONE_FILES)) names
// its own new file, not the file the main thread holds at the same number.
TEST_F(Replace, ThreadWithItsOwnDescriptorTable)
{
	write_file(path_, old_);
	std::string other = dir_ / "other";
	write_file(other, "the main thread's file");
	// The lowest free numbers: the replace's directory and file get them.
	int low = open(other.c_str(), O_RDONLY | O_CLOEXEC);
	int next = open(other.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(low, 0);
	ASSERT_GE(next, 0);
	int err = -1;
	std::thread([&] {
		if (unshare(CLONE_FILES) != 0) {
			err = -errno;
			return;
		}
		close(low);
		close(next);
		err = replace(path_, new_);
	}).join();
	close(low);
	close(next);
	ASSERT_NE(err, -EPERM) << "unshare(CLONE_FILES) refused";
	EXPECT_EQ(err, 0);
	EXPECT_TRUE(read_file(path_) == new_);
	EXPECT_EQ(read_file(other), "the main thread's file");
	struct stat a = {}, b = {};
	ASSERT_EQ(stat(path_.c_str(), &a), 0);
	ASSERT_EQ(stat(other.c_str(), &b), 0);
	EXPECT_NE(a.st_ino, b.st_ino) << "the main thread's file was linked in";
	EXPECT_EQ(entries(dir_.path()), (Names{"f", "other"}));
}

// Without /proc (a child in its own mount namespace with /proc covered,
// then unprivileged) the replace still goes through, the old mode kept.
TEST_F(Replace, WithoutProc)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "a mount namespace needs root here";
	ZV_SKIP_UNLESS_OTHERS_REACH(dir_.path());
	std::string d = dir_ / "d", f = d + "/f";
	ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
	ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
	write_file(f, old_);
	ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
	ASSERT_EQ(chmod(f.c_str(), 0664), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount("none", "/proc", "tmpfs", 0, "size=4k") != 0)
			_exit(200);
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(201);
		if (access("/proc/self/fd", F_OK) == 0)
			_exit(202);
		_exit(zv_replacedata(f.c_str(), new_.data(), new_.size(), 0));
	}
	int status = 0;
	ASSERT_EQ(fixtures::wait_pid(pid, &status), pid);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 200)
		GTEST_SKIP() << "cannot cover /proc in a mount namespace here";
	EXPECT_EQ(WEXITSTATUS(status), 0) << strerror(WEXITSTATUS(status));
	EXPECT_TRUE(read_file(f) == new_);
	EXPECT_EQ(mode_of(f), 0664u);
	EXPECT_EQ(entries(d), Names{"f"});
}

// An access ACL (user::rw-, user:1000:rw-, group::GROUP, mask::rw-, other::---)
// as the kernel stores it.
std::string acl_with_group(unsigned char group)
{
	const unsigned char raw[] = {
	    2, 0,    0,    0,    1,    0,    6,    0,     0xff, 0xff, 0xff, 0xff, 2,    0,    6,
	    0, 0xe8, 3,    0,    0,    4,    0,    group, 0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,
	    6, 0,    0xff, 0xff, 0xff, 0xff, 0x20, 0,     0,    0,    0xff, 0xff, 0xff, 0xff};
	return std::string(reinterpret_cast<const char *>(raw), sizeof raw);
}

std::string acl_of(const std::string &path)
{
	char buf[512];
	ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
	return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Access never widens. A group that cannot be kept gets no rights; an access
// ACL is carried over, and where the group is not kept its group entry is
// emptied. Replaced by root and by the owner, an unprivileged child.
TEST_F(Replace, KeepsAccessAndNeverWidensIt)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root may give files to other users";
	ZV_SKIP_UNLESS_OTHERS_REACH(dir_.path());
	const uid_t nobody = 65534;
	const gid_t nogroup = 65534;
	const struct {
		const char *name;
		uid_t owner;
		gid_t group;
		bool acl;
		bool as_root;
		bool setgid_dir; // new files in the directory get group 0
		mode_t mode;     // what the new file has
		gid_t new_group; // and its group
		std::string new_acl;
	} rows[] = {
	    {"group kept", nobody, nogroup, false, false, false, 0660, nogroup, ""},
	    {"group kept, owner not", 0, nogroup, false, false, true, 0660, nogroup, ""},
	    {"group not kept: no group rights", nobody, 0, false, false, false, 0600, nogroup, ""},
	    {"ACL carried", nobody, nogroup, true, false, false, 0660, nogroup, acl_with_group(4)},
	    {"ACL carried by root", nobody, 0, true, true, false, 0660, 0, acl_with_group(4)},
	    {"ACL of a group not kept", nobody, 0, true, false, false, 0660, nogroup,
	     acl_with_group(0)},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		ASSERT_EQ(chown(dir_.path().c_str(), nobody, row.setgid_dir ? 0 : nogroup), 0);
		ASSERT_EQ(chmod(dir_.path().c_str(), row.setgid_dir ? 02755 : 0755), 0);
		unlink(path_.c_str());
		write_file(path_, old_);
		ASSERT_EQ(chown(path_.c_str(), row.owner, row.group), 0);
		ASSERT_EQ(chmod(path_.c_str(), 0660), 0);
		if (row.acl && setxattr(path_.c_str(), "system.posix_acl_access",
		                        acl_with_group(4).data(), acl_with_group(4).size(), 0) != 0)
			GTEST_SKIP() << "no ACLs here: " << strerror(errno);
		auto call = [&] {
			return zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
		};
		EXPECT_EQ(row.as_root ? call() : fixtures::in_unprivileged_child(call), 0);
		struct stat sb = {};
		ASSERT_EQ(stat(path_.c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, row.mode) << std::oct << (sb.st_mode & 07777);
		EXPECT_EQ(sb.st_gid, row.new_group);
		EXPECT_TRUE(acl_of(path_) == row.new_acl) << "the ACL differs";
		EXPECT_TRUE(read_file(path_) == new_);
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
	chown(dir_.path().c_str(), 0, 0);
	chmod(dir_.path().c_str(), 0700);
}

// A write past the file size limit raises SIGXFSZ; ignored, the replace
// fails with EFBIG and leaves the old file and no temporary name.
TEST_F(Replace, FileSizeLimit)
{
	write_file(path_, old_);
	std::string big = pattern(1 << 20, 7);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		struct rlimit lim = {64 << 10, 64 << 10};
		signal(SIGXFSZ, SIG_IGN);
		if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
			_exit(255);
		_exit(zv_replacedata(path_.c_str(), big.data(), big.size(), 0));
	}
	int status = 0;
	ASSERT_EQ(fixtures::wait_pid(pid, &status), pid);
	ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), EFBIG);
	EXPECT_TRUE(read_file(path_) == old_);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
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
	    {path_, 1, EINVAL}, // an earlier build's ZV_SYNC
	    {path_, 4, EINVAL},
	    {path_, ~0u, EINVAL},
	    {dir_ / "d", 0, EISDIR},
	    {dir_ / "to_d", 0, EISDIR},
	    {dir_ / "loop1", 0, ELOOP},
	    {dir_ / "fifo", 0, EINVAL},
	    {dir_ / "missing/f", 0, ENOENT},
	    {dir_ / "missing/f", ZV_NOSYNC, ENOENT},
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
	ZV_SKIP_UNLESS_OTHERS_REACH(dir_.path());
	write_file(path_, old_);
	ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
	ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
	for (unsigned flags : {0u, ZV_NOSYNC}) {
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
	for (unsigned flags : {0u, ZV_NOSYNC}) {
		EXPECT_EQ(replace(f, big, flags), ENOSPC);
		EXPECT_EQ(read_file(f), old_);
		EXPECT_EQ(mode_of(f), 0604u);
		EXPECT_EQ(entries(mnt), Names{"f"});
	}
	// The space the failed attempts took is free again.
	EXPECT_EQ(replace(f, pattern(200 << 10, 6)), 0);
}

// Replaces path with versions first, first + step, ... until count is
// reached; returns the number of failed calls. Readers and a killed writer
// are what ZV_NOSYNC promises to hold against; threads replace durably.
int cycle_versions(const std::string &path, unsigned first, unsigned step, unsigned count,
                   unsigned flags = ZV_NOSYNC)
{
	int failed = 0;
	for (unsigned i = 0; i < count; i++) {
		std::string v = version(first + i * step);
		failed += zv_replacedata(path.c_str(), v.data(), v.size(), flags) != 0;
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
	int loads = read_versions(
	    path_, [&] { return fixtures::wait_pid(writer, &status, WNOHANG) == writer; });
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
		    [&, w] { failed[w] = cycle_versions(path_, w + 1, writers, each, 0); });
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
		    ret = zv_replacedata(path_.c_str(), new_.data(), new_.size(), 0);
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
		ASSERT_EQ(fixtures::wait_pid(writer, &status), writer);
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
