// SPDX-License-Identifier: MIT
// Each step of a replace failing, where no real file can make it fail on
// demand. This executable is linked with --wrap for open, open64 (its name
// under large-file support on 32-bit systems), write, fsync, fchmod, linkat
// and rename, so the library's calls land in the __wrap_ functions below.
// Each passes through unless a test has armed it.
#include "fixtures.h"
#include "replace_fixtures.h"

#include <zv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using fixtures::entries;
using fixtures::mode_of;
using fixtures::pattern;
using fixtures::read_file;
using fixtures::write_file;

namespace {

// The armed fault: after `skip` calls of `call` pass, the next `times` fail
// with err. Writes that pass move at most `partial` bytes when it is set.
// Without O_TMPFILE, every unnamed open fails as on a file system that
// lacks it, and the replace takes a named temporary file.
struct Seam {
	bool armed = false;
	bool no_tmpfile = false;
	std::string call;
	int err = 0;
	int skip = 0;
	int times = 0;
	size_t partial = 0;
	int seen = 0;
	// The temporary files created by name, with the mode asked for.
	std::vector<std::pair<std::string, mode_t>> created;
	// The flags of every open.
	std::vector<int> opens;

	bool fails(const char *name)
	{
		if (!armed || call != name || seen++ < skip || times == 0)
			return false;
		times--;
		return true;
	}
} seam;

bool is_tmpfile(int flags)
{
#ifdef O_TMPFILE
	return (flags & O_TMPFILE) == O_TMPFILE;
#else
	(void)flags;
	return false;
#endif
}

template <typename Real>
int faulty_open(const char *path, int flags, mode_t mode, Real real)
{
	bool unnamed = is_tmpfile(flags);
	if (seam.armed)
		seam.opens.push_back(flags);
	if (seam.armed && unnamed && seam.no_tmpfile) {
		errno = EOPNOTSUPP;
		return -1;
	}
	if (seam.fails(unnamed ? "tmpfile" : flags & O_EXCL ? "excl" : "open")) {
		errno = seam.err;
		return -1;
	}
	int fd = real(path, flags, mode);
	if (fd >= 0 && seam.armed && flags & O_EXCL)
		seam.created.emplace_back(path, mode);
	return fd;
}

mode_t mode_arg(int flags, va_list ap)
{
	return flags & O_CREAT || is_tmpfile(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// Fails with the armed errno if the call named is armed; else -2.
int armed_result(const char *name)
{
	if (!seam.fails(name))
		return -2;
	errno = seam.err;
	return -1;
}

} // namespace

extern "C" {
int __real_open(const char *, int, ...);
int __real_open64(const char *, int, ...);
ssize_t __real_write(int, const void *, size_t);
int __real_fsync(int);
int __real_fchmod(int, mode_t);
int __real_linkat(int, const char *, int, const char *, int);
int __real_rename(const char *, const char *);

int __wrap_open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return faulty_open(path, flags, mode, __real_open);
}

int __wrap_open64(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return faulty_open(path, flags, mode, __real_open64);
}

ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
	if (armed_result("write") == -1)
		return -1;
	if (seam.armed && seam.partial)
		count = std::min(count, seam.partial);
	return __real_write(fd, buf, count);
}

int __wrap_fsync(int fd)
{
	int r = armed_result("fsync");
	return r == -2 ? __real_fsync(fd) : r;
}

int __wrap_fchmod(int fd, mode_t mode)
{
	int r = armed_result("fchmod");
	return r == -2 ? __real_fchmod(fd, mode) : r;
}

int __wrap_linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
	int r = armed_result("linkat");
	return r == -2 ? __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags) : r;
}

int __wrap_rename(const char *from, const char *to)
{
	int r = armed_result("rename");
	return r == -2 ? __real_rename(from, to) : r;
}
}

namespace {

struct Row {
	const char *name;
	const char *call; // "create" is whichever open makes the temporary file
	int err;
	int skip;
	int times;
	size_t partial;
	int result; // 0: the replace went through despite the fault
	bool replaced;
};

constexpr int every = 1000;

// What each step's failure returns, and what stays of the old file.
const Row rows[] = {
    {"creating the temporary file", "create", EMFILE, 0, 1, 0, EMFILE, false},
    {"no room for the temporary file", "create", EDQUOT, 0, 1, 0, EDQUOT, false},
    {"write fails at once", "write", EIO, 0, 1, 0, EIO, false},
    {"short writes, then no space", "write", ENOSPC, 3, 1, 1000, ENOSPC, false},
    {"interrupted writes are continued", "write", EINTR, 1, 3, 1000, 0, true},
    {"syncing the file", "fsync", EIO, 0, 1, 0, EIO, false},
    {"setting the mode", "fchmod", EPERM, 0, 1, 0, EPERM, false},
    {"the rename", "rename", EXDEV, 0, 1, 0, EXDEV, false},
    {"an interrupted open is retried", "create", EINTR, 0, 3, 0, 0, true},
    // The new contents are in place once the rename is done.
    {"syncing the directory", "fsync", EIO, 1, 1, 0, EIO, true},
};
const Row unnamed_rows[] = {
    {"linking the file in", "linkat", ENOSPC, 0, 1, 0, ENOSPC, false},
    {"a name taken is tried again", "linkat", EEXIST, 0, 3, 0, 0, true},
    {"every name taken", "linkat", EEXIST, 0, every, 0, EEXIST, false},
};
const Row named_rows[] = {
    {"a name taken is tried again", "excl", EEXIST, 0, 3, 0, 0, true},
    {"every name taken", "excl", EEXIST, 0, every, 0, EEXIST, false},
};

class ReplaceFaults : public ::testing::TestWithParam<bool> {
      protected:
	void TearDown() override
	{
		seam = Seam{};
		EXPECT_EQ(fixtures::open_fds(), fds_) << "a descriptor was left open";
	}

	void run(const Row &row)
	{
		SCOPED_TRACE(row.name);
		bool named = GetParam();
		write_file(path_, old_);
		ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
		seam = Seam{};
		seam.no_tmpfile = named;
		seam.call = strcmp(row.call, "create") ? row.call : named ? "excl" : "tmpfile";
		seam.err = row.err;
		seam.skip = row.skip;
		seam.times = row.times;
		seam.partial = row.partial;
		seam.armed = true;
		int err = zv_replacedata(path_.c_str(), new_.data(), new_.size(), ZV_SYNC);
		seam.armed = false;
		EXPECT_EQ(err, row.result) << strerror(err);
		EXPECT_EQ(read_file(path_), row.replaced ? new_ : old_);
		EXPECT_EQ(mode_of(path_), 0604u);
		EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"f"});
		// A named temporary file is hidden beside the target, and only
		// its owner may open it until it is complete.
		for (const auto &c : seam.created) {
			EXPECT_TRUE(
			    fixtures::temp_name_of("f", c.first.substr(c.first.rfind('/') + 1)))
			    << c.first;
			EXPECT_EQ(c.second, 0600u);
		}
		for (int flags : seam.opens)
			EXPECT_TRUE(flags & O_CLOEXEC) << "an open without O_CLOEXEC";
		if (!named) {
			EXPECT_TRUE(seam.created.empty());
		} else if (row.replaced) {
			EXPECT_FALSE(seam.created.empty());
		}
	}

	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
	std::string old_ = pattern(5000, 3);
	std::string new_ = pattern(8000, 4);
	int fds_ = fixtures::open_fds();
};

TEST_P(ReplaceFaults, EachStep)
{
	if (!GetParam() && !fixtures::unnamed_temporaries(dir_.path()))
		GTEST_SKIP() << "no unnamed temporary files here (O_TMPFILE)";
	for (const Row &row : rows)
		run(row);
	if (GetParam())
		for (const Row &row : named_rows)
			run(row);
	else
		for (const Row &row : unnamed_rows)
			run(row);
}

INSTANTIATE_TEST_SUITE_P(TemporaryFile, ReplaceFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
	                         return p.param ? "Named" : "Unnamed";
                         });

} // namespace
