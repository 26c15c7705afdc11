// SPDX-License-Identifier: MIT
// zv_replacedata on real files: what it keeps, where links lead it, how it
// fails, and what readers and a killed writer leave behind.
//
// By the replace's concerns (src/replace/; their faults on demand are in
// replace_seam_test.cpp, the pieced save's cases in replace_stream_test.cpp):
//  target.cpp, the name resolved: FollowsSymbolicLinks, ChainsOfFortyLinks*,
//    NamesWithoutSlash*, ProtectedLinksAndFiles, NameDirectlyUnderRoot,
//    RefusesLinksInProc, ThreadWithItsOwnDescriptorTable, WithoutProc.
//  access.cpp, the old file's access: ExistingFileKeeps*, KeepsAccess*,
//    DefaultAclNeverWidens*, UnmappedOwnerInAUserNamespace.
//  newfile.cpp, the new file: NewFileGets0640*, UnwritableDirectory*,
//    FullFileSystemLeavesTheOldFile, FileSizeLimit.
//  commit.cpp, the commit: ReaderSeesOnlyWholeVersions,
//    ConcurrentThreadsOnOnePath, KilledWriterLeavesOneWholeVersion.
//  api.cpp, the exported function: SizeZeroWithNullBuffer,
//    RefusesAndTouchesNothing, PendingCancelWaitsForTheWholeReplace.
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

using fixtures::acl_of;
using fixtures::acl_with_group;
using fixtures::entries;
using fixtures::mode_of;
using fixtures::pattern;
using fixtures::read_file;
using fixtures::version;
using fixtures::version_of;
using fixtures::write_file;
using Names = std::vector<std::string>;

namespace {

class Replace : public fixtures::DescriptorsChecked<> {
      protected:
	int replace(const std::string &path, const std::string &bytes, unsigned flags = 0)
	{
		return zv_replacedata(path.c_str(), bytes.data(), bytes.size(), flags);
	}

	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
	std::string old_ = pattern(5000, 3);
	std::string new_ = pattern(3000, 4);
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
		for (unsigned flags : {0u, ZV_NOSYNC, ZV_LAZY}) {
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

// Turns the kernel setting at path (fs.protected_symlinks or
// fs.protected_regular) on, where this process may, until destroyed.
struct Protected {
	const char *path;
	int old = -1;
	bool set = false;

	explicit Protected(const char *setting) : path(setting)
	{
		old = value();
		set = old >= 1 || (old == 0 && write_value(1));
	}
	~Protected()
	{
		if (old == 0 && set)
			write_value(0);
	}
	Protected(const Protected &) = delete;
	Protected &operator=(const Protected &) = delete;

	// Whether the rule is on now: another process (a test of another
	// build on the machine) may turn it off for a while.
	bool on() const
	{
		return set && value() >= 1;
	}

	int value() const
	{
		int v = -1;
		if (FILE *f = fopen(path, "r")) {
			if (fscanf(f, "%d", &v) != 1)
				v = -1;
			fclose(f);
		}
		return v;
	}

	bool write_value(int v) const
	{
		FILE *f = fopen(path, "w");
		if (!f)
			return false;
		bool ok = fprintf(f, "%d\n", v) > 0;
		return fclose(f) == 0 && ok;
	}
};

const uid_t nobody = 65534;

// Runs fn in a child whose real user ID is real and effective one root, as
// a set-user-ID program that real runs; with real root, as root.
int as_caller(uid_t real, const std::function<int()> &fn)
{
	return fixtures::in_child([&] { return setresuid(real, 0, 0) != 0 ? 255 : fn(); });
}

// In a sticky directory that anyone may write, a link is followed, and an
// existing regular file replaced, only if it belongs to the caller or to the
// directory's owner, as the kernel's protected_symlinks and protected_regular
// have it, whatever those settings say. Else root would follow a planted
// link, or give its new contents the owner and mode of a planted file.
TEST_F(Replace, ProtectedLinksAndFiles)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root may give a file to another user";
	const struct {
		bool link; // else a regular file
		mode_t dir_mode;
		uid_t dir_owner, owner, caller; // the caller's real user ID
		int err;
	} rows[] = {
	    {true, 01777, 0, nobody, 0, EACCES},      {true, 01777, 0, 0, 0, 0}, // the caller's own
	    {true, 01777, nobody, nobody, 0, 0}, // the directory owner's
	    {true, 01777, nobody, 0, 0, 0},           {true, 00777, 0, nobody, 0, 0}, // not sticky
	    {true, 01775, 0, nobody, 0, 0},           // not world-writable
	    {true, 01777, 0, nobody, nobody, EACCES}, // the effective user ID counts
	    {false, 01777, 0, nobody, 0, EACCES},     {false, 01777, 0, 0, 0, 0},
	    {false, 01777, nobody, nobody, 0, 0},     {false, 00777, 0, nobody, 0, 0},
	    {false, 01775, 0, nobody, 0, 0},          {false, 01777, 0, nobody, nobody, EACCES},
	};
	// The kernel's rules on for the length of the test, so that an open
	// can be compared; the settings are restored after.
	Protected links("/proc/sys/fs/protected_symlinks");
	Protected files("/proc/sys/fs/protected_regular");
	for (const auto &row : rows) {
		SCOPED_TRACE(::testing::Message()
		             << (row.link ? "link " : "file ") << std::oct << row.dir_mode
		             << std::dec << " " << row.dir_owner << " " << row.owner << " "
		             << row.caller);
		fixtures::TempDir d;
		std::string tmp = d / "tmp", planted = tmp + "/f";
		std::string target = row.link ? d / "passwd" : planted;
		ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
		ASSERT_EQ(chown(tmp.c_str(), row.dir_owner, 0), 0);
		ASSERT_EQ(chmod(tmp.c_str(), row.dir_mode), 0);
		write_file(target, old_);
		if (row.link) {
			ASSERT_EQ(symlink("../passwd", planted.c_str()), 0);
		}
		ASSERT_EQ(lchown(planted.c_str(), row.owner, row.owner), 0);
		EXPECT_EQ(as_caller(row.caller, [&] { return replace(planted, new_); }), row.err);
		EXPECT_TRUE(read_file(target) == (row.err ? old_ : new_));
		EXPECT_EQ(entries(tmp), Names{"f"});
		// The kernel says the same of an open, when its rule is on
		// throughout.
		const Protected &rule = row.link ? links : files;
		if (rule.on()) {
			int err = as_caller(row.caller, [&] {
				int fd = row.link ? open(planted.c_str(), O_RDONLY | O_CLOEXEC)
				                  : open(planted.c_str(),
				                         O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
				return fd < 0 ? errno : close(fd);
			});
			if (rule.on()) {
				EXPECT_EQ(err, row.err);
			}
		}
	}
}

// A name directly under the root directory: a child chrooted into a
// directory replaces /f there.
TEST_F(Replace, NameDirectlyUnderRoot)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "chroot needs root";
	write_file(path_, old_);
	EXPECT_EQ(fixtures::in_child([&] {
		          if (chroot(dir_.path().c_str()) != 0 || chdir("/") != 0)
			          return 255;
		          return replace("/f", new_);
	          }),
	          0);
	EXPECT_TRUE(read_file(path_) == new_);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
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
// then unprivileged) the replace still goes through, the old mode kept;
// where the owner may not read the file, its ACL is read by name (Linux
// 6.13 on), or cannot be read, and then the group gets no rights.
TEST_F(Replace, WithoutProc)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "a mount namespace needs root here";
	ZV_SKIP_UNLESS_OTHERS_REACH(dir_.path());
	std::string d = dir_ / "d", f = d + "/f";
	ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
	ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
	const struct {
		mode_t mode, new_mode;
	} rows[] = {{0664, 0664}, {0260, fixtures::acl_read_by_name() ? 0260u : 0200u}};
	for (const auto &row : rows) {
		SCOPED_TRACE(::testing::Message() << std::oct << row.mode);
		write_file(f, old_);
		ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
		ASSERT_EQ(chmod(f.c_str(), row.mode), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			if (unshare(CLONE_NEWNS) != 0 ||
			    mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
			    mount("none", "/proc", "tmpfs", 0, "size=4k") != 0)
				fixtures::child_exit(200);
			if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
				fixtures::child_exit(201);
			if (access("/proc/self/fd", F_OK) == 0)
				fixtures::child_exit(202);
			fixtures::child_exit(
			    zv_replacedata(f.c_str(), new_.data(), new_.size(), 0));
		}
		int status = 0;
		ASSERT_EQ(fixtures::wait_pid(pid, &status), pid);
		ASSERT_TRUE(WIFEXITED(status));
		if (WEXITSTATUS(status) == 200)
			GTEST_SKIP() << "cannot cover /proc in a mount namespace here";
		EXPECT_EQ(WEXITSTATUS(status), 0) << strerror(WEXITSTATUS(status));
		EXPECT_TRUE(read_file(f) == new_);
		EXPECT_EQ(mode_of(f), row.new_mode);
		EXPECT_EQ(entries(d), Names{"f"});
	}
}

// Access never widens. A group that cannot be kept gets no rights; an access
// ACL is carried over, and where the group is not kept its group entry is
// emptied. Replaced by root and by the owner, an unprivileged child.
TEST_F(Replace, KeepsAccessAndNeverWidensIt)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root may give files to other users";
	ZV_SKIP_UNLESS_OTHERS_REACH(dir_.path());
	const gid_t nogroup = 65534;
	const struct {
		const char *name;
		uid_t owner;
		gid_t group;
		bool acl;
		bool as_root;
		bool setgid_dir; // new files in the directory get group 0
		mode_t old_mode;
		mode_t mode;     // what the new file has
		gid_t new_group; // and its group
		std::string new_acl;
	} rows[] = {
	    {"group kept", nobody, nogroup, false, false, false, 0660, 0660, nogroup, ""},
	    {"group kept, owner not", 0, nogroup, false, false, true, 0660, 0660, nogroup, ""},
	    {"group not kept: no group rights", nobody, 0, false, false, false, 0660, 0600, nogroup,
	     ""},
	    {"set-group-ID kept with the group", nobody, nogroup, false, false, false, 02660, 02660,
	     nogroup, ""},
	    {"set-group-ID dropped with the group", nobody, 0, false, false, false, 02660, 0600,
	     nogroup, ""},
	    {"ACL carried", nobody, nogroup, true, false, false, 0660, 0660, nogroup,
	     acl_with_group(4)},
	    {"ACL carried by root", nobody, 0, true, true, false, 0660, 0660, 0, acl_with_group(4)},
	    {"ACL of a group not kept", nobody, 0, true, false, false, 0660, 0660, nogroup,
	     acl_with_group(0)},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		ASSERT_EQ(chown(dir_.path().c_str(), nobody, row.setgid_dir ? 0 : nogroup), 0);
		ASSERT_EQ(chmod(dir_.path().c_str(), row.setgid_dir ? 02755 : 0755), 0);
		unlink(path_.c_str());
		write_file(path_, old_);
		ASSERT_EQ(chown(path_.c_str(), row.owner, row.group), 0);
		ASSERT_EQ(chmod(path_.c_str(), row.old_mode), 0);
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

// A directory's default ACL (user:1000:rw- among others) gives a new file
// an access ACL, as any create does; an existing file that had none keeps
// having none, its group and others no wider than they were.
TEST_F(Replace, DefaultAclNeverWidensAnExistingFile)
{
	std::string why = fixtures::under_default_acl(dir_.path(), path_, old_);
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
	std::string fresh = dir_ / "new";
	for (unsigned flags : {0u, ZV_NOSYNC, ZV_LAZY}) {
		EXPECT_EQ(replace(path_, new_, flags), 0);
		EXPECT_TRUE(read_file(path_) == new_);
		EXPECT_EQ(acl_of(path_), "") << "the directory's default ACL was kept";
		EXPECT_EQ(mode_of(path_), 0640u);
		unlink(fresh.c_str());
		EXPECT_EQ(replace(fresh, new_, flags), 0);
		EXPECT_NE(acl_of(fresh), "") << "a new file took no default ACL";
	}
	EXPECT_EQ(entries(dir_.path()), (Names{"f", "new"}));
}

// In a user namespace that maps root alone, fchown to an unmapped owner
// fails with EINVAL: the replace goes through as where it gives EPERM, the
// owner and group not kept and the group given no rights.
TEST_F(Replace, UnmappedOwnerInAUserNamespace)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving the file to another user needs root";
	if (access("/proc/self/uid_map", F_OK) != 0)
		GTEST_SKIP() << "no /proc to write a user namespace's maps through";
	write_file(path_, old_);
	ASSERT_EQ(chown(path_.c_str(), 12345, 12345), 0);
	ASSERT_EQ(chmod(path_.c_str(), 0664), 0);
	int err = fixtures::in_child([&] {
		if (unshare(CLONE_NEWUSER) != 0)
			return 200;
		auto put = [](const char *file, const char *text) {
			FILE *f = fopen(file, "w");
			bool ok = f && fputs(text, f) >= 0;
			return f && fclose(f) == 0 && ok;
		};
		if (!put("/proc/self/uid_map", "0 0 1\n") || !put("/proc/self/setgroups", "deny") ||
		    !put("/proc/self/gid_map", "0 0 1\n"))
			return 201;
		return replace(path_, new_);
	});
	if (err == 200)
		GTEST_SKIP() << "no user namespaces here";
	ASSERT_NE(err, 201) << "the namespace's maps could not be written";
	EXPECT_EQ(err, 0) << strerror(err);
	struct stat sb = {};
	ASSERT_EQ(stat(path_.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_uid, 0u);
	EXPECT_EQ(sb.st_mode & 07777, 0604u) << std::oct << (sb.st_mode & 07777);
	EXPECT_TRUE(read_file(path_) == new_);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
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
			fixtures::child_exit(255);
		fixtures::child_exit(zv_replacedata(path_.c_str(), big.data(), big.size(), 0));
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
	std::vector<fixtures::Refusal> rows = {
	    {path_, 1, EINVAL}, // an earlier build's ZV_SYNC
	    {path_, 4, EINVAL}, // ZV_EXCL, which only zv_replaceopen takes
	    {path_, ZV_LAZY | 1, EINVAL},
	    {path_, ZV_LAZY | ZV_EXCL, EINVAL},
	    {path_, ZV_LAZY | 32, EINVAL},
	    {path_, ~0u, EINVAL},
	};
	for (const auto &row : fixtures::refused_names(dir_.path()))
		rows.push_back(row);
	const Names all = entries(dir_.path());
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
	fixtures::SmallTmpfs mnt(dir_.path(), 256 << 10);
	if (!mnt.why().empty())
		GTEST_SKIP() << mnt.why();
	std::string f = mnt / "f", big = pattern(1 << 20, 5);
	write_file(f, old_);
	ASSERT_EQ(chmod(f.c_str(), 0604), 0);
	for (unsigned flags : {0u, ZV_NOSYNC}) {
		EXPECT_EQ(replace(f, big, flags), ENOSPC);
		EXPECT_EQ(read_file(f), old_);
		EXPECT_EQ(mode_of(f), 0604u);
		EXPECT_EQ(entries(mnt.path()), Names{"f"});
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
		fixtures::child_exit(cycle_versions(path_, 1, 1, 3000) ? 1 : 0);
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
			fixtures::child_exit(
			    cycle_versions(path_, static_cast<unsigned>(k) * 7 + 1, 1, ~0u));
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
