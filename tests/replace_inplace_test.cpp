// SPDX-License-Identifier: MIT
// ZV_INPLACE on real files: the names no rename can replace (a FIFO, a
// device, a terminal, /dev/stdout, a regular file in a directory the caller
// may not write or another's in a sticky one) written through, the refusals that stay, and the
// replace that goes on where it can.
#include "fixtures.h"
#include "replace_fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using fixtures::entries;
using fixtures::mode_of;
using fixtures::pattern;
using fixtures::read_file;
using fixtures::write_file;
using Names = std::vector<std::string>;

namespace {

// A save of bytes to a path with flags; returns its result.
using Save = std::function<int(const std::string &path, const std::string &bytes, unsigned flags)>;

int save_whole(const std::string &path, const std::string &bytes, unsigned flags)
{
	return zv_replacedata(path.c_str(), bytes.data(), bytes.size(), flags);
}

// The same in pieces of 1000 bytes: the first half by zv_replacewrite, the
// rest through the handle's descriptor.
int save_in_pieces(const std::string &path, const std::string &bytes, unsigned flags)
{
	zv_replace *r = nullptr;
	if (int err = zv_replaceopen(path.c_str(), flags, 0644, &r))
		return err;
	int err = 0;
	for (size_t at = 0; !err && at < bytes.size(); at += 1000) {
		size_t n = std::min<size_t>(1000, bytes.size() - at);
		if (at < bytes.size() / 2)
			err = zv_replacewrite(r, bytes.data() + at, n);
		else if (write(zv_replacefd(r), bytes.data() + at, n) != static_cast<ssize_t>(n))
			err = errno;
	}
	if (err) {
		zv_replaceabort(r);
		return err;
	}
	return zv_replacecommit(r);
}

const struct {
	const char *name;
	Save save;
	mode_t created; // a new file's mode under the umask 022
} saves[] = {{"zv_replacedata", save_whole, 0640}, {"zv_replaceopen", save_in_pieces, 0644}};

ino_t inode_of(const std::string &path)
{
	struct stat sb = {};
	return stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

mode_t type_of(const std::string &path)
{
	struct stat sb = {};
	return lstat(path.c_str(), &sb) == 0 ? sb.st_mode & S_IFMT : 0;
}

class InPlace : public fixtures::DescriptorsChecked<> {
      protected:
	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
	std::string old_ = pattern(5000, 3);
	std::string new_ = pattern(3000, 4);
};

// A FIFO is written through, its open waiting for the reader: a child that
// drains it slowly gets every byte, in order, of more than a pipe holds.
// Without the flag it is refused, and stays a FIFO either way.
TEST_F(InPlace, FifoDrainedByAChild)
{
	const std::string fifo = dir_ / "fifo";
	const std::string bytes = pattern(1 << 20, 5);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	for (const auto &s : saves) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(s.save(fifo, bytes, 0), EINVAL);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
			fixtures::child_exit(fd >= 0 && fixtures::drain_slowly(fd) == bytes ? 0
			                                                                    : 1);
		}
		int err = s.save(fifo, bytes, ZV_INPLACE);
		// Failed, the save may have left the reader waiting for a writer.
		if (err)
			kill(pid, SIGKILL);
		int status = 0;
		ASSERT_EQ(fixtures::wait_pid(pid, &status), pid);
		EXPECT_EQ(err, 0) << strerror(err);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		    << "the reader did not get the bytes in order";
		EXPECT_TRUE(S_ISFIFO(type_of(fifo)));
		EXPECT_EQ(entries(dir_.path()), Names{"fifo"});
	}
}

// /dev/stdout names the caller's standard output through /proc, which no
// rename replaces (ELOOP): in place it is written, a pipe as it is, a regular
// file truncated first, the same file after.
TEST_F(InPlace, StdoutAsAPipeAndAsAFile)
{
	struct stat sb = {};
	if (lstat("/dev/stdout", &sb) != 0 || !S_ISLNK(sb.st_mode) || access("/proc/self/fd", X_OK))
		GTEST_SKIP() << "no /dev/stdout linked into /proc here";
	// Runs a child whose standard output is out, saving to /dev/stdout.
	auto saved_to_stdout = [&](const Save &save, int out, unsigned flags) {
		return fixtures::in_child([&] {
			if (dup2(out, 1) != 1)
				return 255;
			return save("/dev/stdout", new_, flags);
		});
	};
	for (const auto &s : saves) {
		SCOPED_TRACE(s.name);
		for (unsigned flags : {0u, unsigned{ZV_INPLACE}, ZV_INPLACE | ZV_NOSYNC}) {
			SCOPED_TRACE(flags);
			int err = flags ? 0 : ELOOP;
			int p[2];
			ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
			EXPECT_EQ(saved_to_stdout(s.save, p[1], flags), err);
			close(p[1]);
			EXPECT_EQ(fixtures::drain_slowly(p[0]), err ? "" : new_);
			close(p[0]);

			write_file(path_, old_);
			ino_t ino = inode_of(path_);
			int out = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
			ASSERT_GE(out, 0);
			EXPECT_EQ(saved_to_stdout(s.save, out, flags), err);
			close(out);
			EXPECT_TRUE(read_file(path_) == (err ? old_ : new_)) << "the wrong bytes";
			EXPECT_EQ(inode_of(path_), ino);
			EXPECT_EQ(entries(dir_.path()), Names{"f"});
		}
	}
}

// A terminal is written through (no sync asked of it), and /dev/null too.
TEST_F(InPlace, TerminalAndNull)
{
	for (const auto &s : saves) {
		SCOPED_TRACE(s.name);
		EXPECT_EQ(s.save("/dev/null", new_, 0), EINVAL);
		EXPECT_EQ(s.save("/dev/null", new_, ZV_INPLACE), 0);
		EXPECT_TRUE(S_ISCHR(type_of("/dev/null")));

		fixtures::Pty pty;
		if (pty.master < 0)
			GTEST_SKIP() << "no pseudo-terminal to be had";
		struct termios raw = pty.modes;
		raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
		ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);
		const std::string line = "written through\n";
		EXPECT_EQ(s.save(pty.name, line, 0), EINVAL);
		ASSERT_EQ(s.save(pty.name, line, ZV_INPLACE), 0);
		std::string got(line.size(), '\0');
		size_t have = 0;
		for (ssize_t n = 1; n > 0 && have < got.size(); have += static_cast<size_t>(n))
			n = read(pty.master, &got[have], got.size() - have);
		EXPECT_EQ(got, line);
	}
}

// In a directory of mode 0555 an unprivileged caller may write a file it may
// write, not replace it: in place the file's own bytes are replaced, the
// same inode, nothing added beside it, and an abort leaves what was
// written. Without the flag, EACCES; a file the caller may not write, or
// none, stays refused (no create on this route).
TEST_F(InPlace, WritableFileInAnUnwritableDirectory)
{
	ZV_SKIP_UNLESS_OTHERS_REACH(dir_.path());
	const std::string ro = dir_ / "ro";
	write_file(path_, old_);
	write_file(ro, old_);
	ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
	ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
	ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
	const ino_t ino = inode_of(path_);
	const Names all = entries(dir_.path());
	const struct {
		std::string path;
		unsigned flags;
		int err;
	} rows[] = {
	    {path_, 0, EACCES},       {path_, ZV_NOSYNC, EACCES},
	    {path_, ZV_INPLACE, 0},   {path_, ZV_INPLACE | ZV_NOSYNC, 0},
	    {ro, ZV_INPLACE, EACCES}, {dir_ / "none", ZV_INPLACE, EACCES},
	};
	for (const auto &s : saves)
		for (const auto &row : rows) {
			SCOPED_TRACE(::testing::Message()
			             << s.name << " " << row.path << " " << row.flags);
			write_file(path_, old_);
			int err = fixtures::in_unprivileged_child(
			    [&] { return s.save(row.path, new_, row.flags); });
			EXPECT_EQ(err, row.err) << strerror(err);
			EXPECT_TRUE(read_file(path_) == (row.path == path_ && !err ? new_ : old_))
			    << "the wrong bytes";
			EXPECT_EQ(read_file(ro), old_);
			EXPECT_EQ(inode_of(path_), ino);
			EXPECT_EQ(entries(dir_.path()), all);
		}
	write_file(path_, old_);
	EXPECT_EQ(fixtures::in_unprivileged_child([&] {
		          zv_replace *r = nullptr;
		          if (zv_replaceopen(path_.c_str(), ZV_INPLACE, 0644, &r) ||
		              zv_replacewrite(r, new_.data(), 1000))
			          return 1;
		          zv_replaceabort(r);
		          return 0;
	          }),
	          0);
	EXPECT_TRUE(read_file(path_) == new_.substr(0, 1000)) << "the abort undid the write";
	chmod(dir_.path().c_str(), 0755);
}

// In a sticky directory an unprivileged caller may write, no rename of its
// own replaces a file of another user: in place that file is written
// through, the same inode and owner; without the flag the commit is refused
// (EPERM), leaving it whole. The caller's own file there is replaced, and
// so is another's by root, whom the sticky bit does not bar.
TEST_F(InPlace, OthersFileInAStickyDirectory)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root may give files to another user";
	ZV_SKIP_UNLESS_OTHERS_REACH(dir_.path());
	constexpr uid_t caller = 65534, third = 65533;
	const std::string open = dir_ / "open", shared = dir_ / "shared";
	ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
	const struct {
		std::string dir;
		mode_t dir_mode;
		uid_t owner; // the file's; a directory is root's, or 65534's for root
		unsigned flags;
		int err;
		bool in_place;
		bool root; // the caller; else 65534
	} rows[] = {
	    {open, 01777, 0, ZV_INPLACE, 0, true, false},
	    {open, 01777, 0, ZV_INPLACE | ZV_NOSYNC, 0, true, false},
	    {open, 01777, 0, 0, EPERM, false, false},
	    {shared, 01770, third, ZV_INPLACE, 0, true, false},
	    {shared, 01770, third, 0, EPERM, false, false},
	    {open, 01777, caller, ZV_INPLACE, 0, false, false},
	    {shared, 01770, third, ZV_INPLACE, 0, false, true},
	};
	for (const auto &s : saves)
		for (const auto &row : rows) {
			SCOPED_TRACE(::testing::Message() << s.name << " " << row.dir << " "
			                                  << row.owner << " " << row.flags);
			const std::string file = row.dir + "/f";
			ASSERT_EQ(mkdir(row.dir.c_str(), 0755), 0);
			ASSERT_EQ(chown(row.dir.c_str(), row.root ? caller : 0, caller), 0);
			ASSERT_EQ(chmod(row.dir.c_str(), row.dir_mode), 0);
			write_file(file, old_);
			ASSERT_EQ(chown(file.c_str(), row.owner, caller), 0);
			ASSERT_EQ(chmod(file.c_str(), 0666), 0);
			const ino_t ino = inode_of(file);
			auto save = [&] { return s.save(file, new_, row.flags); };
			int err = row.root ? save() : fixtures::in_unprivileged_child(save);
			EXPECT_EQ(err, row.err) << strerror(err);
			EXPECT_TRUE(read_file(file) == (err ? old_ : new_)) << "the wrong bytes";
			EXPECT_EQ(inode_of(file) == ino, err || row.in_place);
			struct stat sb = {};
			EXPECT_EQ(stat(file.c_str(), &sb), 0);
			EXPECT_EQ(sb.st_uid, row.owner);
			EXPECT_EQ(entries(row.dir), Names{"f"});
			unlink(file.c_str());
			rmdir(row.dir.c_str());
		}
}

// The protected rules hold in place too: in a sticky directory anyone may
// write, a FIFO, a regular file or a link to a device that another user
// planted is refused, as the replace refuses a link or a file; the caller's
// own FIFO there is written. The test holds each FIFO open for reading, so
// that an open of it for writing does not wait.
TEST_F(InPlace, ProtectedRulesHold)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root may give files to another user";
	constexpr uid_t other = 65534;
	const std::string planted = dir_ / "planted", own = dir_ / "own";
	ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
	ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
	ASSERT_EQ(mkfifo(own.c_str(), 0666), 0);
	ASSERT_EQ(chown(planted.c_str(), other, other), 0);
	write_file(path_, old_);
	ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
	ASSERT_EQ(chown(path_.c_str(), other, other), 0);
	ASSERT_EQ(symlink("/dev/null", (dir_ / "to_null").c_str()), 0);
	ASSERT_EQ(lchown((dir_ / "to_null").c_str(), other, other), 0);
	int planted_reader = open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	int own_reader = open(own.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(planted_reader, 0);
	ASSERT_GE(own_reader, 0);
	for (const auto &s : saves) {
		SCOPED_TRACE(s.name);
		for (const std::string &name : {planted, path_, dir_ / "to_null"})
			EXPECT_EQ(s.save(name, new_, ZV_INPLACE), EACCES) << name;
		EXPECT_EQ(s.save(own, "own", ZV_INPLACE), 0);
	}
	char buf[16] = {};
	EXPECT_EQ(read(planted_reader, buf, sizeof buf), 0) << "the planted FIFO was written";
	EXPECT_EQ(read(own_reader, buf, sizeof buf), 6);
	EXPECT_EQ(std::string(buf, 6), "ownown");
	EXPECT_EQ(read_file(path_), old_);
	close(planted_reader);
	close(own_reader);
	chmod(dir_.path().c_str(), 0755);
}

// What in place cannot write stays refused: a socket (no open by name,
// ENXIO), a directory, ZV_EXCL with ZV_INPLACE (the one asks for a new file,
// the other writes an old one), which zv_replacedata takes no more than
// ZV_EXCL alone, and a flag beyond. Nothing is touched.
TEST_F(InPlace, RefusalsThatStay)
{
	write_file(path_, old_);
	const std::string sock = dir_ / "s";
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(s, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	ASSERT_LT(sock.size(), sizeof sa.sun_path);
	memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
	ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
	ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
	const Names all = entries(dir_.path());
	const struct {
		std::string path;
		unsigned flags;
		int err;
		bool whole; // zv_replacedata's result; else zv_replaceopen's
	} rows[] = {
	    {sock, ZV_INPLACE, ENXIO, true},
	    {sock, ZV_INPLACE, ENXIO, false},
	    {dir_ / "d", ZV_INPLACE, EISDIR, true},
	    {dir_ / "d", ZV_INPLACE, EISDIR, false},
	    {path_, ZV_INPLACE | ZV_EXCL, EINVAL, false},
	    {sock, ZV_INPLACE | ZV_EXCL, EINVAL, false},
	    {path_, ZV_INPLACE | ZV_EXCL, EINVAL, true},
	    {path_, ZV_INPLACE | 32, EINVAL, true},
	    {path_, ZV_INPLACE | 32, EINVAL, false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(::testing::Message()
		             << row.path << " " << row.flags << " " << row.whole);
		if (row.whole) {
			EXPECT_EQ(save_whole(row.path, new_, row.flags), row.err);
		} else {
			zv_replace *r = reinterpret_cast<zv_replace *>(&errno);
			EXPECT_EQ(zv_replaceopen(row.path.c_str(), row.flags, 0644, &r), row.err);
			EXPECT_EQ(r, nullptr);
		}
		EXPECT_EQ(errno, row.err);
		EXPECT_TRUE(read_file(path_) == old_);
		EXPECT_EQ(entries(dir_.path()), all);
	}
	close(s);
}

// Where a rename can replace the name, the flag changes nothing: a new inode
// at the name, the old file's mode, the old inode whole for a reader that
// holds it, a new file created with its mode.
TEST_F(InPlace, ReplacesWhereItCan)
{
	fixtures::Umask m(022);
	for (const auto &s : saves) {
		SCOPED_TRACE(s.name);
		write_file(path_, old_);
		ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
		int reader = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		ino_t ino = inode_of(path_);
		EXPECT_EQ(s.save(path_, new_, ZV_INPLACE), 0);
		EXPECT_TRUE(read_file(path_) == new_) << "the wrong bytes";
		EXPECT_NE(inode_of(path_), ino) << "written in place";
		EXPECT_EQ(mode_of(path_), 0604u);
		std::string held(old_.size() + 1, '\0');
		EXPECT_EQ(pread(reader, &held[0], held.size(), 0),
		          static_cast<ssize_t>(old_.size()));
		close(reader);
		EXPECT_TRUE(held.substr(0, old_.size()) == old_) << "the old inode changed";
		const std::string fresh = dir_ / "fresh";
		EXPECT_EQ(s.save(fresh, new_, ZV_INPLACE), 0);
		EXPECT_TRUE(read_file(fresh) == new_);
		EXPECT_EQ(mode_of(fresh), s.created);
		unlink(fresh.c_str());
		EXPECT_EQ(entries(dir_.path()), Names{"f"});
	}
}

// The child of a fork may neither write nor commit a handle written in
// place; its abort leaves the descriptor to the parent, whose commit goes
// through.
TEST_F(InPlace, ForkedChildMayNotWrite)
{
	zv_replace *r = nullptr;
	ASSERT_EQ(zv_replaceopen("/dev/null", ZV_INPLACE, 0644, &r), 0);
	EXPECT_EQ(fixtures::in_child([&] {
		          if (zv_replacewrite(r, "x", 1) != EPERM)
			          return 1;
		          return zv_replacecommit(r) == EPERM ? 0 : 2;
	          }),
	          0);
	EXPECT_EQ(zv_replacewrite(r, "x", 1), 0);
	EXPECT_EQ(zv_replacecommit(r), 0);
}

} // namespace
