// SPDX-License-Identifier: MIT
// A replace written in pieces (zv_replaceopen and its family) on real files:
// pieces and descriptor writes, modes, abort, failures remembered, ZV_EXCL,
// links and refusals, threads, a killed writer, cancellation and fork.
//
// By the replace's concerns (src/replace/; replacedata_test.cpp has the
// whole save's cases, replace_seam_test.cpp the faults on demand):
//  target.cpp, the name resolved: ExclusiveFollowsNothing,
//    LinksAndRefusalsAsForReplacedata.
//  newfile.cpp, the new file: ModeOfANewFileOnly, SetIdAndStickyBits*.
//  commit.cpp, the commit: ExclusiveCommit, ExclusiveOverAFileThatGoes,
//    FailedWriteIsReportedByTheCommit, KilledWhileStreaming.
//  api.cpp and process.cpp, the exported functions and forks:
//    PiecesOverAnExistingFileAndANewOne, WritesThroughTheDescriptor,
//    AbortLeavesNothing, FourThreadsIntoOnePath,
//    CancelDuringAWriteIsCleanedUpByAbort, OnlyTheOpenerCommits,
//    ForkedChildMayNotWrite.
#include "fixtures.h"
#include "replace_fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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

class Stream : public fixtures::DescriptorsChecked<> {
      protected:
	// Opens a replace of path, failing the test where it cannot.
	zv_replace *open(const std::string &path, unsigned flags = 0, mode_t mode = 0644)
	{
		zv_replace *r = nullptr;
		int err = zv_replaceopen(path.c_str(), flags, mode, &r);
		EXPECT_EQ(err, 0) << strerror(err);
		return r;
	}

	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
	std::string old_ = pattern(5000, 3);
};

// Pieces of 1 byte to 1 MiB, over an existing file (its mode kept) and where
// there was none (the mode asked for, less the umask). The smallest run
// past a page and past 64 KiB, the others past 1 MiB to 3 MiB.
TEST_F(Stream, PiecesOverAnExistingFileAndANewOne)
{
	fixtures::Umask m(022);
	const std::string bytes = pattern(3 << 20, 9);
	for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65539}, size_t{1} << 20}) {
		for (bool existing : {true, false}) {
			SCOPED_TRACE(::testing::Message()
			             << piece << (existing ? " existing" : " new"));
			unlink(path_.c_str());
			if (existing) {
				write_file(path_, old_);
				ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
			}
			// A byte at a time past a page, 7 at a time past 64 KiB with
			// a short last piece.
			size_t size = piece == 1 ? 5000 : piece == 7 ? 70001 : bytes.size();
			zv_replace *r = open(path_, ZV_NOSYNC, 0660);
			ASSERT_NE(r, nullptr);
			for (size_t at = 0; at < size; at += piece)
				ASSERT_EQ(zv_replacewrite(r, bytes.data() + at,
				                          std::min(piece, size - at)),
				          0);
			// Nothing shows before the commit.
			EXPECT_TRUE(existing ? read_file(path_) == old_
			                     : access(path_.c_str(), F_OK) != 0);
			EXPECT_EQ(zv_replacecommit(r), 0);
			EXPECT_TRUE(read_file(path_) == bytes.substr(0, size)) << "the wrong bytes";
			EXPECT_EQ(mode_of(path_), existing ? 0604u : 0640u);
			EXPECT_EQ(entries(dir_.path()), Names{"f"});
		}
	}
}

// Moves the bytes of a file holding b into fd, by sendfile or by
// copy_file_range.
bool from_file(int fd, const std::string &b, bool copy_range)
{
	fixtures::TempDir d;
	write_file(d / "source", b);
	int src = ::open((d / "source").c_str(), O_RDONLY | O_CLOEXEC);
	if (src < 0)
		return false;
	size_t moved = 0;
	while (moved < b.size()) {
		ssize_t n = copy_range
		                ? copy_file_range(src, nullptr, fd, nullptr, b.size() - moved, 0)
		                : sendfile(fd, src, nullptr, b.size() - moved);
		if (n <= 0)
			break;
		moved += static_cast<size_t>(n);
	}
	close(src);
	return moved == b.size();
}

// The descriptor is open for reading and writing, close-on-exec, at offset
// 0, and takes writes of every kind.
TEST_F(Stream, WritesThroughTheDescriptor)
{
	const std::string bytes = pattern(200000, 5);
	const struct {
		const char *name;
		bool (*fill)(int fd, const std::string &bytes);
	} ways[] = {
	    {"pwrite, last piece first",
	     [](int fd, const std::string &b) {
		     size_t half = b.size() / 2;
		     return pwrite(fd, b.data() + half, b.size() - half,
		                   static_cast<off_t>(half)) ==
		                static_cast<ssize_t>(b.size() - half) &&
		            pwrite(fd, b.data(), half, 0) == static_cast<ssize_t>(half);
	     }},
	    {"ftruncate over a longer write",
	     [](int fd, const std::string &b) {
		     std::string longer = b + std::string(5000, 'x');
		     return write(fd, longer.data(), longer.size()) ==
		                static_cast<ssize_t>(longer.size()) &&
		            ftruncate(fd, static_cast<off_t>(b.size())) == 0;
	     }},
	    {"a stdio stream on a duplicate",
	     [](int fd, const std::string &b) {
		     FILE *f = fdopen(dup(fd), "w");
		     if (!f)
			     return false;
		     bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
		     return fclose(f) == 0 && ok;
	     }},
	    {"sendfile from a file",
	     [](int fd, const std::string &b) { return from_file(fd, b, false); }},
	    {"copy_file_range from a file",
	     [](int fd, const std::string &b) { return from_file(fd, b, true); }},
	    {"splice from a pipe",
	     [](int fd, const std::string &b) {
		     int p[2];
		     if (pipe(p) != 0)
			     return false;
		     std::thread feed([&] {
			     (void)!write(p[1], b.data(), b.size());
			     close(p[1]);
		     });
		     ssize_t n = 1;
		     size_t moved = 0;
		     while (n > 0) {
			     n = splice(p[0], nullptr, fd, nullptr, 1 << 16, 0);
			     moved += n > 0 ? static_cast<size_t>(n) : 0;
		     }
		     feed.join();
		     close(p[0]);
		     return n == 0 && moved == b.size();
	     }},
	    {"a shared mapping",
	     [](int fd, const std::string &b) {
		     if (ftruncate(fd, static_cast<off_t>(b.size())) != 0)
			     return false;
		     void *p = mmap(nullptr, b.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		     if (p == MAP_FAILED)
			     return false;
		     memcpy(p, b.data(), b.size());
		     return munmap(p, b.size()) == 0;
	     }},
	};
	for (const auto &way : ways) {
		SCOPED_TRACE(way.name);
		write_file(path_, old_);
		zv_replace *r = open(path_);
		ASSERT_NE(r, nullptr);
		int fd = zv_replacefd(r);
		EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
		EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
		EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
		EXPECT_TRUE(way.fill(fd, bytes));
		EXPECT_EQ(zv_replacecommit(r), 0);
		EXPECT_TRUE(read_file(path_) == bytes) << "the wrong bytes";
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// The mode asked for is a new file's, less the umask; an existing file keeps
// its own.
TEST_F(Stream, ModeOfANewFileOnly)
{
	for (mode_t mask : {022u, 077u}) {
		fixtures::Umask m(mask);
		for (bool existing : {false, true}) {
			SCOPED_TRACE(::testing::Message() << std::oct << mask << " " << existing);
			unlink(path_.c_str());
			if (existing) {
				write_file(path_, old_);
				ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
			}
			zv_replace *r = open(path_, 0, 0666);
			ASSERT_NE(r, nullptr);
			ASSERT_EQ(zv_replacewrite(r, "new", 3), 0);
			EXPECT_EQ(zv_replacecommit(r), 0);
			EXPECT_EQ(mode_of(path_), existing ? 0604u : 0666u & ~mask);
		}
	}
}

// The set-ID and sticky bits asked for a new file are given at the commit,
// past the writes that clear set-ID for an unprivileged caller; the umask
// still narrows the permission bits. Saved by root and by an unprivileged
// child (nobody, in no group but its own), in a directory of nobody's.
TEST_F(Stream, SetIdAndStickyBitsOfANewFile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root may give the directory to another user";
	ZV_SKIP_UNLESS_OTHERS_REACH(dir_.path());
	fixtures::Umask m(027);
	const uid_t nobody = 65534;
	const gid_t nogroup = 65534;
	const struct {
		const char *name;
		mode_t asked;
		bool setgid_dir; // the new file gets the directory's group
		gid_t dir_group;
		mode_t by_root, by_nobody; // what the new file has
	} rows[] = {
	    {"set-user-ID and set-group-ID", 06755, false, nogroup, 06750, 06750},
	    {"set-group-ID directory of the caller's group", 02775, true, nogroup, 02750, 02750},
	    // The file's group is one nobody is not in: the kernel drops
	    // set-group-ID at the create and at a chmod by a caller without
	    // CAP_FSETID, silently.
	    {"set-group-ID directory of another group", 02775, true, 0, 02750, 0750},
	    {"sticky", 01777, false, nogroup, 01750, 01750},
	};
	const std::string bytes = pattern(5000, 2);
	for (const auto &row : rows) {
		for (bool as_root : {true, false}) {
			SCOPED_TRACE(::testing::Message()
			             << row.name << (as_root ? " by root" : " by nobody"));
			ASSERT_EQ(chown(dir_.path().c_str(), nobody, row.dir_group), 0);
			ASSERT_EQ(chmod(dir_.path().c_str(), row.setgid_dir ? 02755 : 0755), 0);
			unlink(path_.c_str());
			auto save = [&] {
				zv_replace *r = nullptr;
				int err = zv_replaceopen(path_.c_str(), 0, row.asked, &r);
				if (!err)
					err = zv_replacewrite(r, bytes.data(), bytes.size());
				return err ? (zv_replaceabort(r), err) : zv_replacecommit(r);
			};
			EXPECT_EQ(as_root ? save() : fixtures::in_unprivileged_child(save), 0);
			struct stat sb = {};
			ASSERT_EQ(stat(path_.c_str(), &sb), 0);
			EXPECT_EQ(sb.st_mode & 07777, as_root ? row.by_root : row.by_nobody)
			    << std::oct << (sb.st_mode & 07777);
			EXPECT_EQ(sb.st_gid, row.setgid_dir ? row.dir_group
			                     : as_root      ? getegid()
			                                    : nogroup);
			EXPECT_TRUE(read_file(path_) == bytes);
			EXPECT_EQ(entries(dir_.path()), Names{"f"});
		}
	}
	chown(dir_.path().c_str(), 0, 0);
	chmod(dir_.path().c_str(), 0700);
}

// An abort before or after writing leaves the old file, or none, and no
// name; null is allowed and errno is kept.
TEST_F(Stream, AbortLeavesNothing)
{
	for (bool existing : {true, false}) {
		for (bool written : {false, true}) {
			SCOPED_TRACE(::testing::Message() << existing << " " << written);
			unlink(path_.c_str());
			if (existing)
				write_file(path_, old_);
			zv_replace *r = open(path_);
			ASSERT_NE(r, nullptr);
			if (written) {
				ASSERT_EQ(zv_replacewrite(r, "new", 3), 0);
			}
			errno = ENOSPC;
			zv_replaceabort(r);
			EXPECT_EQ(errno, ENOSPC);
			EXPECT_EQ(entries(dir_.path()), existing ? Names{"f"} : Names{});
			if (existing) {
				EXPECT_TRUE(read_file(path_) == old_);
			}
		}
	}
	zv_replaceabort(nullptr);
}

// A write past the file size limit fails with EFBIG (SIGXFSZ ignored); the
// failure is remembered by later writes and by the commit, which keeps the
// old file and leaves no name.
TEST_F(Stream, FailedWriteIsReportedByTheCommit)
{
	write_file(path_, old_);
	const std::string big = pattern(1 << 20, 7);
	int status = fixtures::in_child([&] {
		struct rlimit lim = {64 << 10, 64 << 10};
		signal(SIGXFSZ, SIG_IGN);
		if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
			return 255;
		zv_replace *r = nullptr;
		if (zv_replaceopen(path_.c_str(), 0, 0644, &r) != 0)
			return 254;
		int first = zv_replacewrite(r, big.data(), big.size());
		int again = zv_replacewrite(r, "x", 1);
		errno = 0;
		int commit = zv_replacecommit(r);
		bool errno_set = errno == commit;
		return first == EFBIG && again == EFBIG && errno_set ? commit : 253;
	});
	EXPECT_EQ(status, EFBIG);
	EXPECT_TRUE(read_file(path_) == old_);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

// ZV_EXCL: a commit over a file there fails with EEXIST and leaves it; where
// none is, it goes through; of two commits racing for one absent name,
// exactly one wins and the other leaves no name.
TEST_F(Stream, ExclusiveCommit)
{
	write_file(path_, old_);
	zv_replace *r = open(path_, ZV_EXCL, 0600);
	ASSERT_NE(r, nullptr);
	ASSERT_EQ(zv_replacewrite(r, "new", 3), 0);
	EXPECT_EQ(zv_replacecommit(r), EEXIST);
	EXPECT_TRUE(read_file(path_) == old_);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});

	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		unlink(path_.c_str());
		zv_replace *a = open(path_, ZV_EXCL | ZV_NOSYNC, 0600);
		zv_replace *b = open(path_, ZV_EXCL | ZV_NOSYNC, 0600);
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		ASSERT_EQ(zv_replacewrite(a, "a", 1), 0);
		ASSERT_EQ(zv_replacewrite(b, "b", 1), 0);
		std::atomic<int> ready{0};
		int ra = -1, rb = -1;
		auto commit = [&](zv_replace *h, int *ret) {
			ready++;
			while (ready.load() < 2)
				std::this_thread::yield();
			*ret = zv_replacecommit(h);
		};
		std::thread ta(commit, a, &ra), tb(commit, b, &rb);
		ta.join();
		tb.join();
		EXPECT_TRUE((ra == 0 && rb == EEXIST) || (ra == EEXIST && rb == 0))
		    << ra << " " << rb;
		EXPECT_EQ(read_file(path_), ra == 0 ? "a" : "b");
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// ZV_EXCL takes the name as it is, as O_CREAT|O_EXCL does: whatever is
// there, followed by nothing, fails the commit with EEXIST, as a regular file
// there does, and stays as it was; nothing is made where a link points.
TEST_F(Stream, ExclusiveFollowsNothing)
{
	fixtures::TempDir away;
	write_file(path_, old_);
	ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
	ASSERT_EQ(symlink("f", (dir_ / "to_f").c_str()), 0);
	ASSERT_EQ(symlink((away / "new").c_str(), (dir_ / "dangling").c_str()), 0);
	ASSERT_EQ(symlink("/dev/null", (dir_ / "to_null").c_str()), 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	std::string sock = dir_ / "sock";
	ASSERT_LT(sock.size(), sizeof addr.sun_path);
	memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
	close(fd);
	std::vector<std::string> names = {"to_f", "dangling", "d", "fifo", "sock", "to_null"};
	// A device of its own where this process may make one (root).
	if (mknod((dir_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
		names.emplace_back("null");
	const Names all = entries(dir_.path());
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		std::string path = dir_ / name;
		struct stat before = {}, after = {};
		ASSERT_EQ(lstat(path.c_str(), &before), 0);
		zv_replace *r = open(path, ZV_EXCL, 0644);
		if (!r)
			continue;
		ASSERT_EQ(zv_replacewrite(r, "new", 3), 0);
		EXPECT_EQ(zv_replacecommit(r), EEXIST);
		ASSERT_EQ(lstat(path.c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino);
		EXPECT_EQ(after.st_mode, before.st_mode);
		EXPECT_EQ(entries(dir_.path()), all);
		EXPECT_TRUE(read_file(path_) == old_);
		EXPECT_EQ(entries(away.path()), Names{}) << "made where the link points";
		EXPECT_EQ(entries(dir_ / "d"), Names{});
	}
}

// An old file that goes between the open and an exclusive commit: the save
// makes a new file, with the mode asked for (less the umask), the caller's
// group and no ACL, nothing of the old file's access.
TEST_F(Stream, ExclusiveOverAFileThatGoes)
{
	fixtures::Umask m(022);
	write_file(path_, old_);
	ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
	gid_t group = getegid();
	if (geteuid() == 0) {
		group = getegid() == 1 ? 2 : 1;
		ASSERT_EQ(chown(path_.c_str(), static_cast<uid_t>(-1), group), 0);
	}
	const std::string acl = acl_with_group(4);
	bool has_acl =
	    setxattr(path_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
	zv_replace *r = open(path_, ZV_EXCL, 0660);
	ASSERT_NE(r, nullptr);
	ASSERT_EQ(zv_replacewrite(r, "new", 3), 0);
	ASSERT_EQ(unlink(path_.c_str()), 0);
	EXPECT_EQ(zv_replacecommit(r), 0);
	EXPECT_EQ(read_file(path_), "new");
	struct stat sb = {};
	ASSERT_EQ(stat(path_.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0640u) << std::oct << (sb.st_mode & 07777);
	EXPECT_EQ(sb.st_gid, getegid()) << "the old file's group " << group;
	if (has_acl) {
		EXPECT_EQ(acl_of(path_), "") << "the old file's ACL";
	}
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

// The name is resolved as zv_replacedata resolves it: a link leads to its
// target, and each refusal leaves *r null, errno set, and nothing changed.
TEST_F(Stream, LinksAndRefusalsAsForReplacedata)
{
	write_file(path_, old_);
	ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
	std::vector<fixtures::Refusal> rows = {{path_, 1, EINVAL},
	                                       {path_, 32, EINVAL},
	                                       {path_, ZV_LAZY | 1, EINVAL},
	                                       {path_, ZV_LAZY | 32, EINVAL},
	                                       {path_, ~0u, EINVAL}};
	for (const auto &row : fixtures::refused_names(dir_.path()))
		rows.push_back(row);
	ASSERT_EQ(symlink("f", (dir_ / "to_f").c_str()), 0);
	const Names all = entries(dir_.path());
	for (const auto &row : rows) {
		SCOPED_TRACE(row.path);
		zv_replace *r = reinterpret_cast<zv_replace *>(&errno);
		errno = 0;
		EXPECT_EQ(zv_replaceopen(row.path.c_str(), row.flags, 0644, &r), row.err);
		EXPECT_EQ(errno, row.err);
		EXPECT_EQ(r, nullptr);
		EXPECT_TRUE(read_file(path_) == old_);
		EXPECT_EQ(entries(dir_.path()), all);
	}
	zv_replace *r = open(dir_ / "to_f");
	ASSERT_NE(r, nullptr);
	ASSERT_EQ(zv_replacewrite(r, "new", 3), 0);
	EXPECT_EQ(zv_replacecommit(r), 0);
	EXPECT_EQ(read_file(path_), "new");
	EXPECT_EQ(mode_of(path_), 0604u);
	struct stat sb = {};
	EXPECT_EQ(lstat((dir_ / "to_f").c_str(), &sb), 0);
	EXPECT_TRUE(S_ISLNK(sb.st_mode));
}

// Streams version after version into path in pieces of 1000 bytes; returns
// the number of failed calls.
int stream_versions(const std::string &path, unsigned first, unsigned step, unsigned count)
{
	int failed = 0;
	for (unsigned i = 0; i < count; i++) {
		std::string v = version(first + i * step);
		zv_replace *r = nullptr;
		if (zv_replaceopen(path.c_str(), ZV_NOSYNC, 0644, &r) != 0) {
			failed++;
			continue;
		}
		for (size_t at = 0; at < v.size(); at += 1000)
			zv_replacewrite(r, v.data() + at, std::min<size_t>(1000, v.size() - at));
		failed += zv_replacecommit(r) != 0;
	}
	return failed;
}

// Four threads stream into one path while a fifth loads it: every load and
// the last file are one whole version, and no name is left.
TEST_F(Stream, FourThreadsIntoOnePath)
{
	write_file(path_, version(0));
	constexpr unsigned writers = 4, each = 200;
	std::vector<int> failed(writers);
	std::atomic<bool> done{false};
	std::thread reader([&] {
		while (!done) {
			void *buf = nullptr;
			size_t size = 0;
			ASSERT_EQ(zv_undumpdata(path_.c_str(), &buf, &size), 0);
			std::string bytes(static_cast<char *>(buf), size);
			free(buf);
			ASSERT_NE(version_of(bytes), -1)
			    << "a load saw " << size << " bytes of a mix";
		}
	});
	std::vector<std::thread> threads;
	for (unsigned w = 0; w < writers; w++)
		threads.emplace_back(
		    [&, w] { failed[w] = stream_versions(path_, w + 1, writers, each); });
	for (auto &t : threads)
		t.join();
	done = true;
	reader.join();
	EXPECT_EQ(failed, std::vector<int>(writers, 0));
	EXPECT_NE(version_of(read_file(path_)), -1);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

// A writer killed while it streams leaves the old file whole, and on the
// unnamed route no name at all; on the named route at most its temporary
// name.
TEST_F(Stream, KilledWhileStreaming)
{
	bool unnamed = fixtures::unnamed_temporaries(dir_.path());
	write_file(path_, old_);
	for (int k = 0; k < 20; k++) {
		int ready[2];
		ASSERT_EQ(pipe(ready), 0);
		pid_t writer = fork();
		ASSERT_GE(writer, 0);
		if (writer == 0) {
			zv_replace *r = nullptr;
			if (zv_replaceopen(path_.c_str(), 0, 0644, &r) != 0)
				fixtures::child_exit(1);
			// Killed in the middle of its pieces, or while it waits for
			// the next.
			std::string piece = pattern(4096, static_cast<unsigned>(k));
			for (int i = 0; i < 1000; i++) {
				zv_replacewrite(r, piece.data(), piece.size());
				if (i == k)
					(void)!write(ready[1], "x", 1);
			}
			for (;;)
				pause();
		}
		close(ready[1]);
		char c;
		ssize_t n;
		do
			n = read(ready[0], &c, 1);
		while (n < 0 && errno == EINTR);
		ASSERT_EQ(n, 1);
		close(ready[0]);
		kill(writer, SIGKILL);
		int status = 0;
		ASSERT_EQ(fixtures::wait_pid(writer, &status), writer);
		EXPECT_TRUE(read_file(path_) == old_) << "after kill " << k;
		for (const std::string &name : entries(dir_.path())) {
			if (name == "f")
				continue;
			EXPECT_FALSE(unnamed) << "a name on the unnamed route: " << name;
			EXPECT_TRUE(fixtures::temp_name_of("f", name)) << name;
			unlink((dir_ / name).c_str());
		}
	}
}

// A cancel pending in zv_replacewrite acts at the thread's next cancellation
// point after it, the handle still valid: a cleanup handler aborting it
// leaves the old file, no name and no descriptor.
TEST_F(Stream, CancelDuringAWriteIsCleanedUpByAbort)
{
	write_file(path_, old_);
	std::atomic<int> wrote{-1};
	EXPECT_TRUE(fixtures::ends_cancelled(
	    [&] {
		    zv_replace *r = nullptr;
		    if (zv_replaceopen(path_.c_str(), 0, 0644, &r) != 0)
			    return;
		    pthread_cleanup_push(
		        [](void *h) { zv_replaceabort(static_cast<zv_replace *>(h)); }, r);
		    pthread_cancel(pthread_self());
		    wrote = zv_replacewrite(r, "new", 3);
		    pthread_testcancel();
		    zv_replacecommit(r);
		    pthread_cleanup_pop(0);
	    },
	    [](pthread_t) {}));
	EXPECT_EQ(wrote.load(), 0);
	EXPECT_TRUE(read_file(path_) == old_);
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

// After a fork only the process that opened a handle commits it: the
// child's commit fails with EPERM and its abort closes its copy alone; the
// parent's commit then goes through.
TEST_F(Stream, OnlyTheOpenerCommits)
{
	for (bool child_commits : {true, false}) {
		SCOPED_TRACE(child_commits ? "the child commits" : "the child aborts");
		write_file(path_, old_);
		zv_replace *r = open(path_);
		ASSERT_NE(r, nullptr);
		ASSERT_EQ(zv_replacewrite(r, "new", 3), 0);
		int child = fixtures::in_child([&] {
			if (child_commits)
				return zv_replacecommit(r);
			zv_replaceabort(r);
			return 0;
		});
		EXPECT_EQ(child, child_commits ? EPERM : 0);
		EXPECT_TRUE(read_file(path_) == old_);
		EXPECT_EQ(zv_replacecommit(r), 0);
		EXPECT_EQ(read_file(path_), "new");
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// The child of a fork may not write into the parent's file either: its
// write fails with EPERM, in errno too, and the parent's commit holds the
// parent's bytes alone.
TEST_F(Stream, ForkedChildMayNotWrite)
{
	write_file(path_, old_);
	zv_replace *r = open(path_);
	ASSERT_NE(r, nullptr);
	ASSERT_EQ(zv_replacewrite(r, "parent ", 7), 0);
	int child = fixtures::in_child([&] {
		int err = zv_replacewrite(r, "child ", 6);
		bool set = errno == err;
		zv_replaceabort(r);
		return set ? err : 250;
	});
	EXPECT_EQ(child, EPERM);
	ASSERT_EQ(zv_replacewrite(r, "again", 5), 0);
	EXPECT_EQ(zv_replacecommit(r), 0);
	EXPECT_EQ(read_file(path_), "parent again");
	EXPECT_EQ(entries(dir_.path()), Names{"f"});
}

} // namespace
