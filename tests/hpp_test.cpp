// SPDX-License-Identifier: MIT
// zv.hpp on real files, built as C++17 and as C++20: blocks and their moves,
// each error in its thrown and its std::error_code form, the pieced save
// left or moved midway, and the ofstream in pieces, flushed, and failing.
#include "fixtures.h"
#include "replace_fixtures.h"

#include <zv.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

using fixtures::entries;
using fixtures::mode_of;
using fixtures::pattern;
using fixtures::read_file;
using fixtures::write_file;
using Names = std::vector<std::string>;

namespace {

std::error_code posix(int err)
{
	return {err, std::generic_category()};
}

// The code of the filesystem_error that fn throws, which must name path.
template <typename F>
std::error_code thrown(F fn, const std::string &path)
{
	try {
		fn();
	} catch (const std::filesystem::filesystem_error &e) {
		EXPECT_EQ(e.path1(), path);
		return e.code();
	}
	ADD_FAILURE() << "no exception";
	return {};
}

// Cannot be copied, moves without throwing, and each error_code form is
// noexcept.
static_assert(!std::is_copy_constructible_v<zv::block> && !std::is_copy_assignable_v<zv::block>);
static_assert(!std::is_copy_constructible_v<zv::pending> &&
              !std::is_copy_assignable_v<zv::pending>);
static_assert(std::is_nothrow_move_constructible_v<zv::block> &&
              std::is_nothrow_move_assignable_v<zv::block>);
static_assert(std::is_nothrow_move_constructible_v<zv::pending> &&
              std::is_nothrow_move_assignable_v<zv::pending>);
static_assert(!std::is_convertible_v<zv::pending, bool>);
static_assert(!std::is_copy_constructible_v<zv::ofstream> &&
              std::is_move_constructible_v<zv::ofstream> &&
              std::is_move_assignable_v<zv::ofstream>);
static_assert(std::is_nothrow_constructible_v<zv::pending, const std::filesystem::path &, unsigned,
                                              mode_t, std::error_code &>);
static_assert(
    std::is_nothrow_constructible_v<zv::pending, const std::filesystem::path &, std::error_code &>);
#define any_ec() std::declval<std::error_code &>()
#define any_path() std::declval<const std::filesystem::path &>()
#define any_pending() std::declval<zv::pending &>()
#define any_out() std::declval<zv::ofstream &>()
static_assert(noexcept(zv::load(any_path(), any_ec())));
static_assert(noexcept(zv::load_fd(0, any_ec())));
static_assert(noexcept(zv::load_fd(0, 1, any_ec())));
static_assert(noexcept(zv::replace(any_path(), "", any_ec())));
static_assert(noexcept(zv::replace(any_path(), "", 0, any_ec())));
static_assert(noexcept(zv::replace(any_path(), "", 0, 0600, any_ec())));
static_assert(noexcept(any_pending().write("", any_ec())));
static_assert(noexcept(any_pending().commit(any_ec())));
static_assert(noexcept(any_pending().abort()));
static_assert(noexcept(any_pending().fd()));
static_assert(noexcept(any_out().commit()));
static_assert(noexcept(any_out().error()));
#undef any_ec
#undef any_path
#undef any_pending
#undef any_out

class Hpp : public fixtures::DescriptorsChecked<> {
      protected:
	// No name beside the file but its own (or none).
	void expect_only(const Names &names)
	{
		EXPECT_EQ(entries(dir_.path()), names);
	}

	fixtures::TempDir dir_;
	std::string path_ = dir_ / "f";
	std::string old_ = pattern(5000, 3);
	std::string new_ = pattern(70001, 4);
};

TEST_F(Hpp, BlockOwnsWhatLoadGives)
{
	write_file(path_, new_);
	zv::block b = zv::load(path_);
	EXPECT_EQ(b.view(), new_);
	EXPECT_EQ(b.size(), new_.size());
	EXPECT_FALSE(b.empty());

	zv::block moved(std::move(b));
	EXPECT_TRUE(b.empty());
	EXPECT_EQ(b.data(), nullptr);
	EXPECT_EQ(moved.view(), new_);
	zv::block assigned = zv::load(path_);
	assigned = std::move(moved); // the block it held is freed
	EXPECT_EQ(moved.data(), nullptr);
	EXPECT_EQ(assigned.view(), new_);
	zv::block &self = assigned;
	assigned = std::move(self);
	EXPECT_EQ(assigned.view(), new_);

	void *raw = assigned.release();
	EXPECT_TRUE(assigned.empty());
	EXPECT_EQ(assigned.data(), nullptr);
	EXPECT_EQ(std::memcmp(raw, new_.data(), new_.size()), 0);
	std::free(raw);

	write_file(path_, "");
	zv::block none = zv::load(path_);
	EXPECT_TRUE(none.empty());
	EXPECT_EQ(none.view(), "");
}

TEST_F(Hpp, LoadFdReadsToTheEnd)
{
	write_file(path_, new_);
	int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
	EXPECT_EQ(zv::load_fd(fd).view(), new_.substr(1));
	ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
	std::error_code ec = posix(EIO);
	EXPECT_EQ(zv::load_fd(fd, new_.size(), ec).view(), new_);
	EXPECT_FALSE(ec);
	close(fd);
}

// Each failure, thrown with the path and the errno value, and given in the
// error_code form with an empty block.
TEST_F(Hpp, LoadFailures)
{
	ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
	struct Row {
		std::string path;
		int err;
	} rows[] = {{dir_ / "missing", ENOENT}, {dir_ / "d", EISDIR}, {path_ + "/x", ENOTDIR}};
	write_file(path_, old_);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.path);
		EXPECT_EQ(thrown([&] { zv::load(row.path); }, row.path), posix(row.err));
		std::error_code ec;
		zv::block b = zv::load(row.path, ec);
		EXPECT_EQ(ec, posix(row.err));
		EXPECT_EQ(b.data(), nullptr);
	}
}

TEST_F(Hpp, LoadFdFailures)
{
	write_file(path_, "0123456789");
	int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	struct Row {
		int fd;
		std::size_t limit;
		int err;
	} rows[] = {{-1, SIZE_MAX, EBADF}, {fd, 5, EFBIG}}; // refused unread
	for (const Row &row : rows) {
		SCOPED_TRACE(row.err);
		try {
			zv::load_fd(row.fd, row.limit);
			ADD_FAILURE() << "no exception";
		} catch (const std::filesystem::filesystem_error &) {
			ADD_FAILURE() << "a descriptor has no path";
		} catch (const std::system_error &e) {
			EXPECT_EQ(e.code(), posix(row.err));
		}
		std::error_code ec;
		EXPECT_EQ(zv::load_fd(row.fd, row.limit, ec).data(), nullptr);
		EXPECT_EQ(ec, posix(row.err));
	}
	close(fd);
}

// A new file gets the mode asked for, less the umask (0666 unless asked);
// an existing one keeps its own.
TEST_F(Hpp, ReplaceGivesANewFileItsMode)
{
	fixtures::Umask m(022);
	zv::replace(path_, old_);
	EXPECT_EQ(read_file(path_), old_);
	EXPECT_EQ(mode_of(path_), 0644u);
	zv::replace(path_, new_, ZV_NOSYNC, 0600);
	EXPECT_EQ(read_file(path_), new_);
	EXPECT_EQ(mode_of(path_), 0644u);
	ASSERT_EQ(unlink(path_.c_str()), 0);

	std::error_code ec = posix(EIO);
	zv::replace(path_, std::string(), 0, 0600, ec);
	EXPECT_FALSE(ec);
	EXPECT_EQ(read_file(path_), "");
	EXPECT_EQ(mode_of(path_), 0600u);
	expect_only({"f"});
}

TEST_F(Hpp, ReplaceFailures)
{
	write_file(path_, old_);
	ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
	struct Row {
		std::string path;
		unsigned flags;
		int err;
	} rows[] = {
	    {path_, ZV_EXCL, EEXIST},        // found at the commit
	    {path_, ~0u, EINVAL},            // at the open
	    {dir_ / "d", 0, EISDIR},         //
	    {dir_ / "missing/f", 0, ENOENT}, //
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.path);
		EXPECT_EQ(thrown([&] { zv::replace(row.path, new_, row.flags); }, row.path),
		          posix(row.err));
		std::error_code ec;
		zv::replace(row.path, new_, row.flags, ec);
		EXPECT_EQ(ec, posix(row.err));
		EXPECT_EQ(read_file(path_), old_);
		expect_only({"d", "f"});
	}
}

// A write failure (past the file size limit, SIGXFSZ ignored) fails the
// replace, which keeps the old file and leaves no name.
TEST_F(Hpp, ReplaceFailingWrite)
{
	write_file(path_, old_);
	const std::string big = pattern(1 << 20, 7);
	int err = fixtures::in_child([&] {
		struct rlimit lim = {64 << 10, 64 << 10};
		signal(SIGXFSZ, SIG_IGN);
		if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
			return 255;
		std::error_code ec;
		zv::replace(path_, big, ec);
		return ec.category() == std::generic_category() ? ec.value() : 254;
	});
	EXPECT_EQ(err, EFBIG);
	EXPECT_EQ(read_file(path_), old_);
	expect_only({"f"});
}

#if __cplusplus >= 202002L
TEST_F(Hpp, ReplaceTakesBytes)
{
	fixtures::Umask m(022);
	std::vector<std::byte> bytes(new_.size());
	std::memcpy(bytes.data(), new_.data(), new_.size());
	zv::replace(path_, std::span<const std::byte>(bytes), 0, 0640);
	EXPECT_EQ(read_file(path_), new_);
	EXPECT_EQ(mode_of(path_), 0640u);
	std::error_code ec;
	zv::replace(path_, std::span<const std::byte>(bytes).first(3), ZV_EXCL, ec);
	EXPECT_EQ(ec, posix(EEXIST));
	zv::replace(path_, std::span<const std::byte>(bytes).first(3), ec);
	EXPECT_FALSE(ec);
	EXPECT_EQ(read_file(path_), new_.substr(0, 3));

	zv::pending save(path_);
	save.write(std::span<const std::byte>(bytes).first(5));
	save.write(std::span<const std::byte>(bytes).subspan(5), ec);
	EXPECT_FALSE(ec);
	save.commit();
	EXPECT_EQ(read_file(path_), new_);
}
#endif

// Pieces through write and through the descriptor; a new file's mode.
TEST_F(Hpp, PendingWritesAndCommits)
{
	fixtures::Umask m(022);
	zv::pending save(path_, ZV_NOSYNC, 0604);
	ASSERT_TRUE(save);
	EXPECT_EQ(save.path(), path_);
	save.write(new_.substr(0, 100));
	ASSERT_EQ(write(save.fd(), new_.data() + 100, 900), 900);
	std::error_code ec = posix(EIO);
	save.write(new_.substr(1000), ec);
	EXPECT_FALSE(ec);
	save.commit();
	EXPECT_FALSE(save);
	EXPECT_EQ(save.fd(), -1);
	EXPECT_EQ(read_file(path_), new_);
	EXPECT_EQ(mode_of(path_), 0604u);
	expect_only({"f"});
}

// An exception between open and commit leaves the old file and no name.
TEST_F(Hpp, ExceptionBeforeTheCommitLeavesTheOldFile)
{
	write_file(path_, old_);
	try {
		zv::pending save(path_);
		save.write(new_);
		zv::ofstream out(dir_ / "g");
		out << new_ << std::endl;
		throw std::runtime_error("midway");
	} catch (const std::runtime_error &) {
	}
	EXPECT_EQ(read_file(path_), old_);
	expect_only({"f"});
}

// After a commit, failed or not, and after an abort, the object is empty:
// a second commit fails with EINVAL and nothing is freed twice.
TEST_F(Hpp, PendingIsEmptyAfterTheCommitWhateverItGives)
{
	write_file(path_, old_);
	for (bool throwing : {false, true}) {
		SCOPED_TRACE(throwing);
		zv::pending save(path_, ZV_EXCL);
		save.write(new_);
		std::error_code ec;
		if (throwing)
			ec = thrown([&] { save.commit(); }, path_);
		else
			save.commit(ec);
		EXPECT_EQ(ec, posix(EEXIST));
		EXPECT_FALSE(save);
		EXPECT_EQ(save.fd(), -1);
		save.commit(ec);
		EXPECT_EQ(ec, posix(EINVAL));
		save.write("x", ec);
		EXPECT_EQ(ec, posix(EINVAL));
		EXPECT_THROW(save.commit(), std::filesystem::filesystem_error);
		EXPECT_EQ(read_file(path_), old_);
		expect_only({"f"});
	}
	zv::pending aborted(path_);
	aborted.write(new_);
	aborted.abort();
	EXPECT_FALSE(aborted);
	aborted.abort();
	std::error_code ec;
	aborted.commit(ec);
	EXPECT_EQ(ec, posix(EINVAL));
	zv::pending none;
	EXPECT_FALSE(none);
	EXPECT_EQ(none.fd(), -1);
	none.commit(ec);
	EXPECT_EQ(ec, posix(EINVAL));
	EXPECT_EQ(read_file(path_), old_);
	expect_only({"f"});
}

TEST_F(Hpp, PendingOpenFailures)
{
	write_file(path_, old_);
	struct Row {
		std::string path;
		unsigned flags;
		int err;
	} rows[] = {
	    {dir_ / "missing/f", 0, ENOENT}, {path_, ~0u, EINVAL}, {dir_.path(), 0, EISDIR}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.path);
		EXPECT_EQ(thrown([&] { zv::pending save(row.path, row.flags, 0600); }, row.path),
		          posix(row.err));
		std::error_code ec;
		zv::pending save(row.path, row.flags, ec);
		EXPECT_EQ(ec, posix(row.err));
		EXPECT_FALSE(save);
		EXPECT_EQ(save.fd(), -1);
	}
}

// A moved save is committed by its new owner; one assigned over is aborted.
TEST_F(Hpp, PendingMoves)
{
	write_file(path_, old_);
	const std::string g = dir_ / "g";
	zv::pending first(path_);
	first.write(new_.substr(0, 10));
	zv::pending moved(std::move(first));
	EXPECT_FALSE(first);
	EXPECT_EQ(first.fd(), -1);
	moved.write(new_.substr(10));

	zv::pending other(g);
	other.write("other");
	other = std::move(moved); // the save of g is aborted
	EXPECT_FALSE(moved);
	EXPECT_EQ(other.path(), path_);
	zv::pending &self = other;
	other = std::move(self);
	ASSERT_TRUE(other);
	for (const std::string &name : entries(dir_.path()))
		EXPECT_FALSE(fixtures::temp_name_of("g", name)) << name;
	other.commit();
	EXPECT_EQ(read_file(path_), new_);
	expect_only({"f"});
}

// Pieces of 1 byte to 1 MiB, each piece size writing past 1 MiB, over an
// existing file and where there was none.
TEST_F(Hpp, OfstreamInPieces)
{
	fixtures::Umask m(022);
	const std::string bytes = pattern((1 << 20) + 3, 9);
	for (std::size_t piece :
	     {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65535},
	      std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20}) {
		for (bool existing : {true, false}) {
			SCOPED_TRACE(::testing::Message() << piece << " " << existing);
			unlink(path_.c_str());
			if (existing)
				write_file(path_, old_);
			zv::ofstream out(path_, ZV_NOSYNC, 0660);
			ASSERT_TRUE(out);
			for (std::size_t at = 0; at < bytes.size(); at += piece) {
				std::size_t n = std::min(piece, bytes.size() - at);
				if (n == 1)
					out.put(bytes[at]);
				else
					out.write(bytes.data() + at,
					          static_cast<std::streamsize>(n));
			}
			EXPECT_TRUE(out);
			EXPECT_EQ(out.commit(), std::error_code());
			EXPECT_FALSE(out.error());
			EXPECT_TRUE(read_file(path_) == bytes);
			EXPECT_EQ(mode_of(path_), existing ? 0644u : 0640u);
			expect_only({"f"});
		}
	}
}

// Formatted output with a flush at each line: each byte once, in order.
TEST_F(Hpp, OfstreamWithFlushes)
{
	std::ostringstream expected;
	zv::ofstream out(path_);
	for (int i = 0; i < 3000; i++) {
		out << "line " << i << std::endl;
		expected << "line " << i << '\n';
		if (i % 1000 == 0)
			out << std::string(70000, 'x') << std::flush;
		if (i % 1000 == 0)
			expected << std::string(70000, 'x');
	}
	EXPECT_TRUE(out);
	EXPECT_FALSE(out.commit());
	EXPECT_EQ(read_file(path_), expected.str());
}

// Past the file size limit (SIGXFSZ ignored): the bytes stay in the buffer
// until std::endl flushes them, which fails the stream; a write of 1 MiB
// fails at once. The commit reports the write's failure and keeps the old
// file; with ZV_EXCL it fails too, and the first failure is the one given.
TEST_F(Hpp, OfstreamFailingWrites)
{
	struct Row {
		const char *what;
		std::size_t before, piece;
		unsigned flags;
	} rows[] = {
	    {"a line flushed", 20, 3, 0},
	    {"1 MiB", 0, 1 << 20, 0},
	    {"1 MiB, then a commit that fails", 0, 1 << 20, ZV_EXCL},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		write_file(path_, old_);
		int status = fixtures::in_child([&] {
			struct rlimit lim = {16, 16};
			if (row.piece > 3)
				lim = {64 << 10, 64 << 10};
			signal(SIGXFSZ, SIG_IGN);
			if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
				return 255;
			zv::ofstream out(path_, row.flags);
			out << std::string(row.before, 'b');
			if (!out.good() || out.error())
				return 254;
			if (row.piece == 3)
				out << "new" << std::endl << "and more";
			else
				out << pattern(row.piece, 2);
			if (!out.bad() || out.error() != posix(EFBIG))
				return 253;
			std::error_code ec = out.commit();
			return ec == posix(EFBIG) && out.error() == ec ? 0 : 252;
		});
		EXPECT_EQ(status, 0);
		EXPECT_EQ(read_file(path_), old_);
		expect_only({"f"});
	}
}

// A commit that fails with every write done (ZV_EXCL over a file): the
// commit's error and failbit, also where failbit throws; nothing after it
// is written.
TEST_F(Hpp, OfstreamFailingCommit)
{
	write_file(path_, old_);
	zv::ofstream out(path_, ZV_EXCL);
	out << new_;
	EXPECT_TRUE(out.good());
	EXPECT_EQ(out.commit(), posix(EEXIST));
	EXPECT_EQ(out.error(), posix(EEXIST));
	EXPECT_TRUE(out.fail());
	out.clear();
	out << "after" << std::flush;
	EXPECT_TRUE(out.bad());
	EXPECT_EQ(out.commit(), posix(EEXIST));
	EXPECT_EQ(read_file(path_), old_);
#ifdef __cpp_exceptions
	zv::ofstream throwing(path_, ZV_EXCL);
	throwing.exceptions(std::ios::failbit);
	EXPECT_EQ(throwing.commit(), posix(EEXIST));
	EXPECT_TRUE(throwing.fail());
#endif
	expect_only({"f"});
}

// A stream that cannot open is failed at once, and its commit says why.
TEST_F(Hpp, OfstreamOpenFailures)
{
	zv::ofstream out(dir_ / "missing/f");
	EXPECT_TRUE(out.fail());
	EXPECT_EQ(out.error(), posix(ENOENT));
	out.clear();
	out << new_ << std::flush;
	EXPECT_TRUE(out.bad());
	EXPECT_EQ(out.commit(), posix(ENOENT));
	zv::ofstream bad_flags(path_, ~0u);
	EXPECT_TRUE(bad_flags.fail());
	EXPECT_EQ(bad_flags.commit(), posix(EINVAL));
	expect_only({});
}

// The destructor aborts a stream not committed; after a commit, later
// writes fail and are lost.
TEST_F(Hpp, OfstreamAbortsUncommitted)
{
	write_file(path_, old_);
	{
		zv::ofstream out(path_);
		out << new_ << std::flush;
		EXPECT_TRUE(out.good());
	}
	EXPECT_EQ(read_file(path_), old_);
	expect_only({"f"});
	{
		zv::ofstream out(path_);
		out << "new";
		EXPECT_FALSE(out.commit());
		out << "late" << std::flush;
		EXPECT_TRUE(out.bad());
		EXPECT_EQ(out.error(), posix(EINVAL));
	}
	EXPECT_EQ(read_file(path_), "new");
	expect_only({"f"});
}

// After a commit, failed or not, a write fails at once, not only at a flush
// the caller may never make: the bytes would go into the buffer, lost.
TEST_F(Hpp, OfstreamClosedByCommit)
{
	struct Row {
		const char *what;
		unsigned flags;
		int first;
	} rows[] = {
	    {"committed", 0, EINVAL},
	    {"commit failed", ZV_EXCL, EEXIST},
	};
	for (const Row &row : rows) {
		for (bool put : {false, true}) {
			SCOPED_TRACE(std::string(row.what) + (put ? ", put" : ", write"));
			write_file(path_, old_);
			zv::ofstream out(path_, row.flags);
			out << new_;
			out.commit();
			if (put)
				out.put('x');
			else
				out << "late";
			// A failed commit sets failbit, which refuses the write.
			EXPECT_TRUE(row.flags ? out.fail() : out.bad());
			EXPECT_EQ(out.error(), posix(row.first));
			EXPECT_EQ(read_file(path_), row.flags ? old_ : new_);
			expect_only({"f"});
		}
	}
}

// A stream moved midway goes on with its buffer and its save; the one it
// left is closed, and one assigned over has its save aborted.
TEST_F(Hpp, OfstreamMoves)
{
	write_file(path_, old_);
	const std::string g = dir_ / "g";
	zv::ofstream first(path_);
	first << new_.substr(0, 10);
	zv::ofstream moved(std::move(first));
	moved << new_.substr(10, 40000);
	first << "lost" << std::flush; // not into the buffer it gave up
	EXPECT_TRUE(first.bad());
	EXPECT_EQ(first.commit(), posix(EINVAL));

	zv::ofstream other(g);
	other << "other" << std::flush;
	other = std::move(moved); // the save of g is aborted
	moved << "lost" << std::flush;
	EXPECT_TRUE(moved.bad());
	zv::ofstream &self = other;
	other = std::move(self);
	other << new_.substr(40010);
	EXPECT_TRUE(other.good());
	EXPECT_EQ(other.commit(), std::error_code());
	EXPECT_TRUE(read_file(path_) == new_);
	expect_only({"f"});
}

} // namespace
