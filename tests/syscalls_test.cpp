// SPDX-License-Identifier: MIT
// The exact system calls of one load and one save, read off an strace of a
// helper program that runs just that call between two markers.

#include "fixtures.h"
#include "replace_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Calls = std::vector<std::string>;

constexpr size_t MiB = size_t{1} << 20;

// Runs argv and returns its exit status, or -1 if it could not run or died.
int run(std::vector<std::string> args)
{
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
		return -1;
	int status = 0;
	if (fixtures::wait_pid(pid, &status) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// What differs with the C library and its headers: musl's open sets
// close-on-exec with a call of its own, and a load hints a block only where
// the headers name the advice (musl's name no MADV_POPULATE_WRITE).
#ifdef __GLIBC__
constexpr bool open_adds_fcntl = false;
#else
constexpr bool open_adds_fcntl = true;
#endif
#ifdef MADV_HUGEPAGE
constexpr bool hints_huge_pages = true;
#else
constexpr bool hints_huge_pages = false;
#endif
#ifdef MADV_POPULATE_WRITE
constexpr bool hints_populate = true;
#else
constexpr bool hints_populate = false;
#endif

// The calls of want as this build makes them.
Calls on_this_build(const Calls &want)
{
	Calls calls;
	for (auto &c : want) {
		if ((c == "madvise(huge pages)" && !hints_huge_pages) ||
		    (c == "madvise(populate)" && !hints_populate))
			continue;
		calls.push_back(c);
		if (c == "open" && open_adds_fcntl)
			calls.push_back("fcntl");
	}
	return calls;
}

// One name for each call whatever variant the C library picks.
std::string canonical(const std::string &name)
{
	static const std::map<std::string, std::string> names = {
	    {"openat", "open"},       {"openat2", "open"},       {"newfstatat", "fstat"},
	    {"fstat64", "fstat"},     {"fstatat64", "fstat"},    {"statx", "fstat"},
	    {"fstatfs64", "fstatfs"}, {"renameat2", "renameat"}, {"fchown32", "fchown"},
	    {"_llseek", "lseek"},     {"geteuid32", "geteuid"},  {"syscall_0x1d0", "getxattrat"}};
	auto it = names.find(name);
	return it == names.end() ? name : it->second;
}

// What the allocator asks of the kernel for itself.
bool allocators_own(const std::string &name, const std::string &line)
{
	if (name == "madvise")
		return line.find("MADV_HUGEPAGE") == std::string::npos &&
		       line.find("MADV_POPULATE_WRITE") == std::string::npos;
	return name == "mmap" || name == "mmap2" || name == "munmap" || name == "brk" ||
	       name == "mremap" || name == "mprotect";
}

// The flags (and mode) of an open as strace prints them after the path,
// without the O_LARGEFILE that a 32-bit C library adds.
std::string open_flags(const std::string &line)
{
	size_t from = line.find("\", "), to = line.rfind(')');
	if (from == std::string::npos || to == std::string::npos || to < from)
		return line;
	std::string flags = line.substr(from + 3, to - from - 3);
	for (const char *large : {"O_LARGEFILE|", "|O_LARGEFILE"})
		for (size_t at; (at = flags.find(large)) != std::string::npos;)
			flags.erase(at, strlen(large));
	return flags;
}

// The descriptor an open returned, or -1.
int opened_fd(const std::string &line)
{
	size_t eq = line.rfind("= ");
	return eq == std::string::npos ? -1 : atoi(line.c_str() + eq + 2);
}

// Appends the calls between the markers (the nth pair of them) to calls, the
// flags of each open to opens, and the calls that the file system refused
// (EOPNOTSUPP) to refused; false if
// the trace holds no markers (strace is missing or may not trace). An fsync
// is named by what it syncs: fsync(dir) or fsync(file).
bool calls_between_markers(const std::string &trace, Calls *calls, Calls *opens, unsigned nth = 0,
                           Calls *refused = nullptr)
{
	std::ifstream in(trace);
	std::string line;
	bool inside = false;
	std::map<int, std::string> kinds; // what each descriptor opened is
	while (std::getline(in, line)) {
		if (line.find("\"zv-trace-begin\"") != std::string::npos) {
			inside = nth-- == 0;
			continue;
		}
		if (line.find("\"zv-trace-end\"") != std::string::npos) {
			if (inside)
				return true;
			continue;
		}
		size_t paren = line.find('(');
		if (!inside || paren == std::string::npos)
			continue;
		std::string name = line.substr(0, paren);
		if (allocators_own(name, line))
			continue;
		calls->push_back(canonical(name));
		if (name == "madvise")
			calls->back() += line.find("MADV_HUGEPAGE") != std::string::npos
			                     ? "(huge pages)"
			                     : "(populate)";
		if (calls->back() == "open") {
			opens->push_back(open_flags(line));
			kinds[opened_fd(line)] =
			    line.find("O_DIRECTORY") != std::string::npos ? "dir" : "file";
		}
		if (name == "fsync")
			calls->back() += "(" + kinds[atoi(line.c_str() + paren + 1)] + ")";
		if (refused && line.find(" = -1 EOPNOTSUPP ") != std::string::npos)
			refused->push_back(calls->back());
	}
	return false;
}

std::string joined(const Calls &calls)
{
	std::string s;
	for (auto &c : calls)
		s += (s.empty() ? "" : " ") + c;
	return s;
}

class Syscalls : public ::testing::Test {
      protected:
	// Traces the helper doing op on a file of size bytes.
	Calls traced(const char *op, size_t size)
	{
		std::string file = dir_ / "data", trace = dir_ / "trace";
		if (std::string(op).find("load") != std::string::npos) {
			int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			EXPECT_GE(fd, 0);
			EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
			close(fd);
		}
		int status = run({"strace", "-qq", "-e", "trace=all", "-o", trace, ZV_TRACE_HELPER,
		                  op, file, std::to_string(size)});
		Calls calls;
		opens_.clear();
		if (!calls_between_markers(trace, &calls, &opens_))
			skipped_ = true;
		else
			EXPECT_EQ(status, 0) << op << " of " << size << " bytes failed";
		return calls;
	}

	fixtures::TempDir dir_;
	bool skipped_ = false;
	Calls opens_; // the flags of each open in the last trace
};

TEST_F(Syscalls, LoadAndSaveMakeOnlyTheirOwnCalls)
{
	const Calls load = {"open", "fstat", "read", "close"};
	const Calls load_populated = {"open", "fstat", "madvise(populate)", "read", "close"};
	const Calls load_huge = {"open", "fstat", "madvise(huge pages)", "read", "close"};
	struct {
		const char *op;
		size_t size;
		Calls want;
	} cases[] = {
	    // An empty file, told from a pseudo-file that reports 0 only by
	    // reading it, is read to its end as a descriptor load reads one.
	    {"load", 0, {"open", "fstat", "read", "close"}},
	    {"load", 1, load},
	    {"load", 4096, load},
	    {"load", 64 << 10, load},
	    {"load", (128 << 10) - 1, load},
	    {"load", 256 << 10, load_populated},
	    {"load", 2 * MiB - 1, load_populated},
	    {"load", 2 * MiB, load_huge},
	    {"load", 32 * MiB - 1, load_huge},
	    {"load", 32 * MiB, load_huge},
	    {"load", 64 * MiB + 5, load_huge},
	    // The first load of a process that may hold a huge page reads the
	    // huge page size.
	    {"first-load", 256 << 10, load_populated},
	    {"first-load",
	     2 * MiB,
	     {"open", "fstat", "open", "read", "close", "madvise(huge pages)", "read", "close"}},
	    // After a free lifts glibc's mmap threshold (to at most 512 KiB on
	    // 32-bit systems, 32 MiB on 64-bit ones), a block from the heap.
	    {"reload", 256 << 10, load},
	    {"reload", 64 * MiB + 5, load_huge},
	    // By descriptor, opened and closed outside the trace: the same, with
	    // one read more to confirm the end, and the position asked for from
	    // 64 KiB.
	    {"loadfd", 0, {"fstat", "read"}},
	    {"loadfd", 4096, {"fstat", "read", "read"}},
	    {"loadfd", (64 << 10) - 1, {"fstat", "read", "read"}},
	    {"loadfd", 64 << 10, {"fstat", "lseek", "read", "read"}},
	    {"loadfd", 256 << 10, {"fstat", "lseek", "madvise(populate)", "read", "read"}},
	    {"loadfd", 64 * MiB + 5, {"fstat", "lseek", "madvise(huge pages)", "read", "read"}},
	    {"save", 0, {"open", "close"}},
	    {"save", 1, {"open", "write", "close"}},
	    {"save", 4096, {"open", "write", "close"}},
	    {"save", MiB, {"open", "write", "close"}},
	    {"save", 64 * MiB, {"open", "write", "close"}},
	    // To a descriptor opened and closed outside the trace: one write,
	    // made even of no bytes to tell a descriptor that cannot be written.
	    {"savefd", 0, {"write"}},
	    {"savefd", 4096, {"write"}},
	    {"savefd", 64 * MiB, {"write"}},
	};
	for (auto &c : cases) {
		Calls got = traced(c.op, c.size);
		if (skipped_)
			GTEST_SKIP() << "strace is missing or may not trace here";
		EXPECT_EQ(joined(got), joined(on_this_build(c.want)))
		    << c.op << " of " << c.size << " bytes";
		const char *flags = std::string(c.op).find("load") != std::string::npos
		                        ? "O_RDONLY|O_NOCTTY|O_CLOEXEC"
		                        : "O_WRONLY|O_CREAT|O_NOCTTY|O_TRUNC|O_CLOEXEC, 0640";
		if (std::string(c.op) == "loadfd" || std::string(c.op) == "savefd") {
			EXPECT_TRUE(opens_.empty()) << c.op << " of " << c.size << " bytes";
			continue;
		}
		EXPECT_FALSE(opens_.empty());
		for (auto &o : opens_)
			EXPECT_EQ(o, flags) << c.op << " of " << c.size << " bytes";
	}
}

// Every call of a replace in its order, over an existing file and a new one:
// the directory opened once, an existing file's access read by its name and
// looked at again (or, on kernels before 6.13, from one open of it), the
// file written unnamed, its file system asked for, synced, named, renamed
// over the target, then the directory synced; ZV_NOSYNC writes the file out
// with no cache flush before it is named, instead of its sync, and skips the
// directory's and the file system's question; ZV_LAZY skips the write-out
// too. A
// replace in pieces (zv_replaceopen, two zv_replacewrite, zv_replacecommit)
// makes the same calls, and asks which process it is in at its open and its
// commit.
TEST_F(Syscalls, ReplaceCallsInOrder)
{
	const char *dir_open = "O_RDONLY|O_NOCTTY|O_CLOEXEC|O_DIRECTORY";
	// Where there is no unnamed file, the named one is created exclusively
	// with signals blocked, and needs no link.
	bool unnamed = fixtures::unnamed_temporaries(dir_.path());
	// The old file's ACL is read by its name where the kernel allows it (the
	// traced helper runs on the kernel, not under a checker of this test).
	bool by_name = fixtures::kernel_reads_acl_by_name();
	// An unnamed file is synced before its link, but on btrfs, which drops
	// the data of a file synced while unnamed, once linked.
	struct statfs fs = {};
	ASSERT_EQ(statfs(dir_.path().c_str(), &fs), 0);
	bool on_btrfs = static_cast<uint32_t>(fs.f_type) == 0x9123683e;
	// An unnamed new file is made with the old one's mode, 0644, which this
	// umask leaves, and so needs neither fchown nor fchmod.
	fixtures::Umask m(022);
	for (bool existing : {true, false}) {
		for (std::string op : {"replace", "replace-nosync", "replace-lazy", "stream",
		                       "stream-nosync", "stream-lazy"}) {
			bool lazy = op.find("lazy") != std::string::npos;
			bool durable = !lazy && op.find("nosync") == std::string::npos;
			bool stream = op.compare(0, 6, "stream") == 0;
			if (existing) {
				fixtures::write_file(dir_ / "data", "old");
				EXPECT_EQ(chmod((dir_ / "data").c_str(), 0644), 0);
			} else
				unlink((dir_ / "data").c_str());
			Calls got = traced(op.c_str(), 4096);
			if (skipped_)
				GTEST_SKIP() << "strace is missing or may not trace here";
			// After a first replace in the process, which found the way
			// to link and read the process's ID: no getpid.
			Calls want = {"open", "fstat"};
			if (existing && by_name)
				want.insert(want.end(), {"geteuid", "getxattrat", "fstat"});
			else if (existing)
				want.insert(want.end(), {"geteuid", "open", "fstat", "fgetxattr",
				                         "fstat", "close"});
			if (unnamed)
				want.emplace_back("open");
			else
				want.insert(want.end(),
				            {"rt_sigprocmask", "open", "rt_sigprocmask"});
			want.emplace_back("write");
			if (stream)
				want.emplace_back("write");
			if (existing && unnamed)
				want.insert(want.end(), {"fstat", "fgetxattr"});
			if (existing && !unnamed)
				want.insert(want.end(), {"fstat", "fchmod", "fgetxattr"});
			if (!durable && !lazy)
				want.emplace_back("sync_file_range");
			if (durable && unnamed)
				want.emplace_back("fstatfs");
			if (durable && unnamed && !on_btrfs)
				want.emplace_back("fsync(file)");
			if (unnamed)
				want.emplace_back("linkat");
			if (durable && (on_btrfs || !unnamed))
				want.emplace_back("fsync(file)");
			// The new file is closed before its name moves: a failure
			// that only its close reports fails the save.
			want.insert(want.end(), {"close", "renameat"});
			if (durable)
				want.emplace_back("fsync(dir)");
			want.emplace_back("close");
			std::string what =
			    op + (existing ? " of an existing file" : " of a new file");
			EXPECT_EQ(joined(got), joined(want)) << what;
			std::string temp_open = unnamed
			                            ? " O_RDWR|O_NOCTTY|O_CLOEXEC|O_TMPFILE, "
			                            : " O_RDWR|O_CREAT|O_EXCL|O_NOCTTY|O_CLOEXEC, ";
			std::string old_open =
			    existing && !by_name
			        ? " O_RDONLY|O_NOCTTY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC"
			        : "";
			const char *mode = existing ? (unnamed ? "0644" : "0600")
			                   : stream ? "0644"
			                            : "0640";
			EXPECT_EQ(joined(opens_),
			          std::string(dir_open) + old_open + temp_open + mode)
			    << what;
			EXPECT_EQ(fixtures::read_file(dir_ / "data"), std::string(4096, 'z'));
		}
	}
}

// A group of three durable saves in one directory: each checked, written
// out, then waited for; on ext4, xfs and btrfs one syncfs makes all three
// durable (elsewhere each file's fsync); each named and closed, then
// renamed, and the directory synced once. The file system's type is asked
// once for each unnamed file, which its sync then goes by, or else once
// for the three.
TEST_F(Syscalls, GroupCommitCallsInOrder)
{
	bool unnamed = fixtures::unnamed_temporaries(dir_.path());
	struct statfs fs = {};
	ASSERT_EQ(statfs(dir_.path().c_str(), &fs), 0);
	auto type = static_cast<uint32_t>(fs.f_type);
	bool on_btrfs = type == 0x9123683e;
	bool syncs_whole = type == 0xef53 || type == 0x58465342 || on_btrfs;
	Calls got = traced("group", 4096);
	if (skipped_)
		GTEST_SKIP() << "strace is missing or may not trace here";
	Calls want = {"fstat",           "fstat",           "fstat",
	              "sync_file_range", "sync_file_range", "sync_file_range"};
	for (int i = 0; i < 3; i++) {
		if (unnamed)
			want.emplace_back("fstatfs");
		if (unnamed && on_btrfs)
			want.emplace_back("linkat");
	}
	want.insert(want.end(), {"sync_file_range", "sync_file_range", "sync_file_range"});
	if (!unnamed)
		want.emplace_back("fstatfs");
	if (syncs_whole)
		want.emplace_back("syncfs");
	else
		want.insert(want.end(), {"fsync()", "fsync()", "fsync()"});
	for (int i = 0; i < 3; i++) {
		if (unnamed && !on_btrfs)
			want.emplace_back("linkat");
		want.emplace_back("close");
	}
	// The directory, opened before the markers, is one whose kind the
	// trace does not show: its sync is "fsync()", its three closes the
	// handles'.
	want.insert(want.end(),
	            {"renameat", "renameat", "renameat", "fsync()", "close", "close", "close"});
	EXPECT_EQ(joined(got), joined(want));
	for (const char *n : {".1", ".2", ".3"})
		EXPECT_EQ(fixtures::read_file(dir_ / "data" + n), std::string(4096, 'z'));
}

// A group of three ZV_LAZY saves writes nothing out and syncs nothing: each
// checked, named and closed, then renamed.
TEST_F(Syscalls, LazyGroupCommitSyncsNothing)
{
	bool unnamed = fixtures::unnamed_temporaries(dir_.path());
	Calls got = traced("group-lazy", 4096);
	if (skipped_)
		GTEST_SKIP() << "strace is missing or may not trace here";
	Calls want = {"fstat", "fstat", "fstat"};
	for (int i = 0; i < 3; i++) {
		if (unnamed)
			want.emplace_back("linkat");
		want.emplace_back("close");
	}
	want.insert(want.end(), {"renameat", "renameat", "renameat", "close", "close", "close"});
	EXPECT_EQ(joined(got), joined(want));
	for (const char *n : {".1", ".2", ".3"})
		EXPECT_EQ(fixtures::read_file(dir_ / "data" + n), std::string(4096, 'z'));
}

// With ZV_EXCL a commit renames without replacing: over a file there it
// fails with EEXIST, leaves that file and removes its temporary name.
TEST_F(Syscalls, ExclusiveCommitRenamesWithoutReplacing)
{
	for (bool existing : {false, true}) {
		if (existing)
			fixtures::write_file(dir_ / "data", "old");
		else
			unlink((dir_ / "data").c_str());
		std::string trace = dir_ / "trace";
		int status =
		    run({"strace", "-qq", "-e", "trace=renameat2,unlinkat,fsync,newfstatat", "-o",
		         trace, ZV_TRACE_HELPER, "stream-excl", dir_ / "data", "4096"});
		std::string text = fixtures::read_file(trace);
		if (text.empty())
			GTEST_SKIP() << "strace is missing or may not trace here";
		// A name already taken is found before the file is synced or named.
		EXPECT_EQ(text.find("RENAME_NOREPLACE") != std::string::npos, !existing) << text;
		EXPECT_EQ(text.find("fsync") != std::string::npos, !existing) << text;
		EXPECT_EQ(status, existing ? EEXIST : 0);
		EXPECT_EQ(fixtures::read_file(dir_ / "data"),
		          existing ? std::string("old") : std::string(4096, 'z'));
		EXPECT_EQ(fixtures::entries(dir_.path()),
		          (std::vector<std::string>{"data", "trace"}));
	}
}

// Runs the helper's remount of file under strace, its trace in trace, and
// between while it waits after its second save. Returns its exit status, or
// -1 if it could not run or died.
int traced_remount(const std::string &file, const std::string &trace,
                   const std::function<void()> &between)
{
	int to[2], from[2];
	if (pipe2(to, O_CLOEXEC) != 0)
		return -1;
	if (pipe2(from, O_CLOEXEC) != 0) {
		close(to[0]);
		close(to[1]);
		return -1;
	}
	std::vector<std::string> args = {"strace", "-qq",           "-e",      "trace=all", "-o",
	                                 trace,    ZV_TRACE_HELPER, "remount", file,        "4096"};
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, to[0], 0);
	posix_spawn_file_actions_adddup2(&actions, from[1], 1);
	pid_t pid;
	int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(to[0]);
	close(from[1]);
	char c = 0;
	ssize_t n;
	while ((n = read(from[0], &c, 1)) < 0 && errno == EINTR) {
	}
	if (spawned == 0 && n == 1) {
		between();
		EXPECT_EQ(write(to[1], &c, 1), 1);
	}
	close(to[1]);
	close(from[0]);
	int status = 0;
	if (spawned != 0 || fixtures::wait_pid(pid, &status) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// Unmounts everything mounted at path as it goes.
struct Unmounted {
	std::string path;
	~Unmounted()
	{
		while (umount2(path.c_str(), MNT_DETACH) == 0) {
		}
	}
};

// Mounts at mnt a file system that refuses a way of saving: empty, or why it
// cannot here.
std::string mount_fuse(const std::string &under, const std::string &mnt)
{
	if (access("/dev/fuse", R_OK | W_OK) != 0)
		return "no /dev/fuse";
	int status = run({"bindfs", "--no-allow-other", under, mnt});
	return status == 0 ? "" : status < 0 ? "no bindfs" : "bindfs cannot mount here";
}

std::string mount_ramfs(const std::string &, const std::string &mnt)
{
	if (mount("ramfs", mnt.c_str(), "ramfs", 0, nullptr) == 0)
		return "";
	return std::string("ramfs cannot be mounted here: ") + strerror(errno);
}

// The same FUSE mount over a folder whose subfolder sub is a ramfs.
std::string mount_fuse_over_ramfs(const std::string &under, const std::string &mnt)
{
	std::string sub = under + "/sub";
	if (mkdir(sub.c_str(), 0755) != 0)
		return std::string("no ") + sub + ": " + strerror(errno);
	std::string why = mount_ramfs(under, sub);
	return why.empty() ? mount_fuse(under, mnt) : why;
}

// A refusal is remembered for its mount: the second save on a file system
// that refused a way asks for it no more, where the kernel gives mounts
// unique IDs. Once another file system is mounted in its place at the same
// path (where Linux may give it the first one's device number), the way is
// taken again: on tmpfs the unnamed file after a FUSE mount that has none
// (bindfs; fuse2fs refuses the same), the old file's ACL read and kept
// after ramfs, which has no ACLs. A FUSE mount may pass on files of several
// file systems: an ACL it refused for a file of one is still read and kept
// for a file of another (the saves follow a link, moved between them).
TEST_F(Syscalls, RefusalsRememberedForTheirMountAlone)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root mounts file systems";
	std::string under = dir_ / "under", mnt = dir_ / "mnt", link = dir_ / "link",
	            trace = dir_ / "trace";
	ASSERT_EQ(mkdir(under.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
	std::string acl_read = fixtures::kernel_reads_acl_by_name() ? "getxattrat" : "fgetxattr";
	const std::string acl = fixtures::acl_with_group(4);
	struct {
		const char *name;
		std::string (*mount)(const std::string &, const std::string &);
		const char *saved; // the file saved first, in mnt
		bool remount;      // else the link moves to mnt's data
		Calls first, second;
		bool unnamed_after;
	} rows[] = {
	    {"FUSE without O_TMPFILE", mount_fuse, "data", true, {"open"}, {}, true},
	    {"ramfs", mount_ramfs, "data", true, {acl_read, "fgetxattr"}, {}, true},
	    {"FUSE over ramfs",
	     mount_fuse_over_ramfs,
	     "sub/data",
	     false,
	     {acl_read, "open", "fgetxattr"},
	     {acl_read, "fgetxattr"},
	     false},
	};
#ifndef O_TMPFILE
	// A build without O_TMPFILE asks for no unnamed file.
	for (auto &row : rows) {
		for (Calls *calls : {&row.first, &row.second})
			calls->erase(std::remove(calls->begin(), calls->end(), "open"),
			             calls->end());
		row.unnamed_after = false;
	}
#endif
	int ran = 0;
	for (auto &row : rows) {
		Unmounted sub{under + "/sub"};
		std::string why = row.mount(under, mnt);
		Unmounted unmounted{mnt};
		if (!why.empty()) {
			std::printf("[  NOTE    ] not run: %s: %s\n", row.name, why.c_str());
			continue;
		}
		bool remembered = fixtures::unique_mount_ids(mnt);
		std::string file = mnt + "/data";
		unlink(link.c_str());
		ASSERT_EQ(symlink((mnt + "/" + row.saved).c_str(), link.c_str()), 0);
		fixtures::write_file(mnt + "/" + row.saved, "old");
		int status = traced_remount(link, trace, [&] {
			if (row.remount) {
				EXPECT_EQ(umount2(mnt.c_str(), 0), 0) << strerror(errno);
				ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr), 0)
				    << strerror(errno);
			}
			fixtures::write_file(file, "old");
			ASSERT_EQ(unlink(link.c_str()), 0);
			ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
			EXPECT_EQ(setxattr(file.c_str(), "system.posix_acl_access", acl.data(),
			                   acl.size(), 0),
			          0)
			    << strerror(errno);
		});
		Calls calls[3], opens[3], refused[3];
		for (unsigned i = 0; i < 3; i++)
			if (!calls_between_markers(trace, &calls[i], &opens[i], i, &refused[i]))
				GTEST_SKIP() << "strace is missing or may not trace here";
		ran++;
		EXPECT_EQ(status, 0) << row.name;
		EXPECT_EQ(joined(refused[0]), joined(row.first))
		    << row.name << ", the first save: " << joined(calls[0]);
		EXPECT_EQ(joined(refused[1]), joined(remembered ? row.second : row.first))
		    << row.name << ", the second save: " << joined(calls[1]);
		EXPECT_EQ(joined(refused[2]), "") << row.name << ", at last: " << joined(calls[2]);
		EXPECT_EQ(joined(opens[2]).find("O_TMPFILE") != std::string::npos,
		          row.unnamed_after)
		    << row.name << ", at last: " << joined(opens[2]);
		EXPECT_NE(joined(calls[2]).find(acl_read), std::string::npos)
		    << row.name << ", at last: " << joined(calls[2]);
		EXPECT_TRUE(fixtures::acl_of(file) == acl) << row.name << ": the ACL was lost";
		EXPECT_EQ(fixtures::read_file(file), std::string(4096, 'z')) << row.name;
	}
	if (!ran)
		GTEST_SKIP() << "no file system that refuses a way of saving can be mounted here";
}

} // namespace
