// SPDX-License-Identifier: MIT
// libzv for C++17 and later, header only, over the C functions of zv.h: a
// loaded block that frees itself, loads and replaces that throw or fill a
// std::error_code, the pieced save as an object, and an ostream into one.
// Errors are errno values in std::generic_category(). A program built
// without exceptions gets only the std::error_code forms.
#ifndef ZV_HPP
#define ZV_HPP

#if __cplusplus < 201703L
#error "zv.hpp needs C++17 or later"
#endif

#include "zv.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>
#if __cplusplus >= 202002L
#include <span>
#endif

namespace zv {

namespace detail {

inline std::error_code error(int err) noexcept
{
	return err ? std::error_code(err, std::generic_category()) : std::error_code();
}

#ifdef __cpp_exceptions
[[noreturn]] inline void fail(const char *what, const std::filesystem::path &path,
                              std::error_code ec)
{
	throw std::filesystem::filesystem_error(what, path, ec);
}
#endif

} // namespace detail

// A block loaded by zv::load or zv::load_fd, freed with the object.
class block {
      public:
	block() noexcept = default;
	// Takes over buf, a block from malloc, of size bytes.
	block(void *buf, std::size_t size) noexcept : data_(buf), size_(size)
	{}
	block(block &&other) noexcept
	    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
	{}
	block &operator=(block &&other) noexcept
	{
		if (this != &other) {
			std::free(data_);
			data_ = std::exchange(other.data_, nullptr);
			size_ = std::exchange(other.size_, 0);
		}
		return *this;
	}
	block(const block &) = delete;
	block &operator=(const block &) = delete;
	~block()
	{
		std::free(data_);
	}

	char *data() noexcept
	{
		return static_cast<char *>(data_);
	}
	const char *data() const noexcept
	{
		return static_cast<const char *>(data_);
	}
	std::size_t size() const noexcept
	{
		return size_;
	}
	bool empty() const noexcept
	{
		return size_ == 0;
	}
	std::string_view view() const noexcept
	{
		return {data(), size_};
	}
	// Hands the block back, for the caller to free; the object is left empty.
	void *release() noexcept
	{
		size_ = 0;
		return std::exchange(data_, nullptr);
	}

      private:
	void *data_ = nullptr;
	std::size_t size_ = 0;
};

// zv_undumpdata: the whole of the file at path.
inline block load(const std::filesystem::path &path, std::error_code &ec) noexcept
{
	void *buf = nullptr;
	std::size_t size = 0;
	ec = detail::error(zv_undumpdata(path.c_str(), &buf, &size));
	return ec ? block() : block(buf, size);
}

// zv_undumpfd: what fd holds from its position on, at most limit bytes.
inline block load_fd(int fd, std::size_t limit, std::error_code &ec) noexcept
{
	void *buf = nullptr;
	std::size_t size = 0;
	ec = detail::error(zv_undumpfd(fd, &buf, &size, limit));
	return ec ? block() : block(buf, size);
}

inline block load_fd(int fd, std::error_code &ec) noexcept
{
	return load_fd(fd, SIZE_MAX, ec);
}

#ifdef __cpp_exceptions
inline block load(const std::filesystem::path &path)
{
	std::error_code ec;
	block b = load(path, ec);
	if (ec)
		detail::fail("zv::load", path, ec);
	return b;
}

inline block load_fd(int fd, std::size_t limit = SIZE_MAX)
{
	std::error_code ec;
	block b = load_fd(fd, limit, ec);
	if (ec)
		throw std::system_error(ec, "zv::load_fd");
	return b;
}
#endif

// A replace written in pieces (zv_replaceopen), ended by commit() or abort();
// the destructor aborts a save not committed. After commit(), whatever it
// returns, and after abort(), the object is empty: fd() is -1, and write()
// and commit() fail with EINVAL.
class pending {
      public:
	pending() noexcept = default;
	pending(const std::filesystem::path &path, unsigned flags, mode_t mode,
	        std::error_code &ec) noexcept
	{
		ec = open(path, flags, mode);
	}
	pending(const std::filesystem::path &path, unsigned flags, std::error_code &ec) noexcept
	    : pending(path, flags, 0666, ec)
	{}
	pending(const std::filesystem::path &path, std::error_code &ec) noexcept
	    : pending(path, 0, 0666, ec)
	{}
#ifdef __cpp_exceptions
	explicit pending(const std::filesystem::path &path, unsigned flags = 0, mode_t mode = 0666)
	{
		if (std::error_code ec = open(path, flags, mode))
			detail::fail("zv::pending", path, ec);
	}
#endif
	pending(pending &&other) noexcept
	    : r_(std::exchange(other.r_, nullptr)), path_(std::move(other.path_))
	{}
	pending &operator=(pending &&other) noexcept
	{
		if (this != &other) {
			zv_replaceabort(r_);
			r_ = std::exchange(other.r_, nullptr);
			path_ = std::move(other.path_);
		}
		return *this;
	}
	pending(const pending &) = delete;
	pending &operator=(const pending &) = delete;
	~pending()
	{
		zv_replaceabort(r_);
	}

	explicit operator bool() const noexcept
	{
		return r_ != nullptr;
	}
	// The new file's descriptor (zv_replacefd), or -1 once empty.
	int fd() const noexcept
	{
		return r_ ? zv_replacefd(r_) : -1;
	}
	const std::filesystem::path &path() const noexcept
	{
		return path_;
	}

	void write(std::string_view bytes, std::error_code &ec) noexcept
	{
		ec = detail::error(r_ ? zv_replacewrite(r_, bytes.data(), bytes.size()) : EINVAL);
	}
	void commit(std::error_code &ec) noexcept
	{
		ec = detail::error(r_ ? zv_replacecommit(std::exchange(r_, nullptr)) : EINVAL);
	}
	void abort() noexcept
	{
		zv_replaceabort(std::exchange(r_, nullptr));
	}
#ifdef __cpp_exceptions
	void write(std::string_view bytes)
	{
		std::error_code ec;
		write(bytes, ec);
		if (ec)
			detail::fail("zv::pending::write", path_, ec);
	}
	void commit()
	{
		std::error_code ec;
		commit(ec);
		if (ec)
			detail::fail("zv::pending::commit", path_, ec);
	}
#endif
#if __cplusplus >= 202002L && defined(__cpp_lib_span)
	void write(std::span<const std::byte> bytes, std::error_code &ec) noexcept
	{
		write({reinterpret_cast<const char *>(bytes.data()), bytes.size()}, ec);
	}
#ifdef __cpp_exceptions
	void write(std::span<const std::byte> bytes)
	{
		write(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
	}
#endif
#endif

      private:
	std::error_code open(const std::filesystem::path &path, unsigned flags,
	                     mode_t mode) noexcept
	{
#ifdef __cpp_exceptions
		try {
			path_ = path;
		} catch (...) {
			return std::make_error_code(std::errc::not_enough_memory);
		}
#else
		path_ = path;
#endif
		return detail::error(zv_replaceopen(path.c_str(), flags, mode, &r_));
	}

	zv_replace *r_ = nullptr;
	std::filesystem::path path_;
};

// Replaces the file at path with bytes, as a pieced save: a new file gets
// mode (less the umask); flags as zv_replaceopen takes them.
inline void replace(const std::filesystem::path &path, std::string_view bytes, unsigned flags,
                    mode_t mode, std::error_code &ec) noexcept
{
	zv_replace *r = nullptr;
	int err = zv_replaceopen(path.c_str(), flags, mode, &r);
	if (!err)
		err = zv_replacewrite(r, bytes.data(), bytes.size());
	// The commit reports a failed write, and frees r either way.
	if (r)
		err = zv_replacecommit(r);
	ec = detail::error(err);
}

inline void replace(const std::filesystem::path &path, std::string_view bytes, unsigned flags,
                    std::error_code &ec) noexcept
{
	replace(path, bytes, flags, 0666, ec);
}

inline void replace(const std::filesystem::path &path, std::string_view bytes,
                    std::error_code &ec) noexcept
{
	replace(path, bytes, 0, 0666, ec);
}

#ifdef __cpp_exceptions
inline void replace(const std::filesystem::path &path, std::string_view bytes, unsigned flags = 0,
                    mode_t mode = 0666)
{
	std::error_code ec;
	replace(path, bytes, flags, mode, ec);
	if (ec)
		detail::fail("zv::replace", path, ec);
}
#endif

#if __cplusplus >= 202002L && defined(__cpp_lib_span)
namespace detail {
inline std::string_view chars(std::span<const std::byte> bytes) noexcept
{
	return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}
} // namespace detail

inline void replace(const std::filesystem::path &path, std::span<const std::byte> bytes,
                    unsigned flags, mode_t mode, std::error_code &ec) noexcept
{
	replace(path, detail::chars(bytes), flags, mode, ec);
}

inline void replace(const std::filesystem::path &path, std::span<const std::byte> bytes,
                    unsigned flags, std::error_code &ec) noexcept
{
	replace(path, detail::chars(bytes), flags, 0666, ec);
}

inline void replace(const std::filesystem::path &path, std::span<const std::byte> bytes,
                    std::error_code &ec) noexcept
{
	replace(path, detail::chars(bytes), 0, 0666, ec);
}

#ifdef __cpp_exceptions
inline void replace(const std::filesystem::path &path, std::span<const std::byte> bytes,
                    unsigned flags = 0, mode_t mode = 0666)
{
	replace(path, detail::chars(bytes), flags, mode);
}
#endif
#endif

namespace detail {

// The ofstream's buffer: 64 KiB written out with zv_replacewrite when full,
// on a flush and at the commit. The first failure is kept, and every later
// write fails.
class replacebuf : public std::streambuf {
      public:
	static constexpr std::size_t capacity = 64 << 10;

	replacebuf() = default;
	// The put area moves with the block it lies in; the other is left empty,
	// failing every write.
	replacebuf(replacebuf &&other) noexcept
	    : std::streambuf(other), buf_(std::move(other.buf_)), save_(std::move(other.save_)),
	      err_(std::exchange(other.err_, std::make_error_code(std::errc::invalid_argument)))
	{
		other.setp(nullptr, nullptr);
	}
	replacebuf &operator=(replacebuf &&other) noexcept
	{
		if (this != &other) {
			std::streambuf::operator=(other);
			buf_ = std::move(other.buf_);
			save_ = std::move(other.save_);
			err_ = std::exchange(other.err_,
			                     std::make_error_code(std::errc::invalid_argument));
			other.setp(nullptr, nullptr);
		}
		return *this;
	}

	std::error_code open(const std::filesystem::path &path, unsigned flags,
	                     mode_t mode) noexcept
	{
		buf_.reset(new (std::nothrow) char[capacity]);
		if (!buf_)
			err_ = std::make_error_code(std::errc::not_enough_memory);
		else
			save_ = pending(path, flags, mode, err_);
		if (!err_)
			setp(buf_.get(), buf_.get() + capacity);
		return err_;
	}
	std::error_code error() const noexcept
	{
		return err_;
	}
	std::error_code commit() noexcept
	{
		drain();
		std::error_code ec;
		save_.commit(ec);
		if (!err_)
			err_ = ec;
		setp(nullptr, nullptr);
		return err_;
	}

      protected:
	int_type overflow(int_type ch) override
	{
		if (closed() || !drain())
			return traits_type::eof();
		if (traits_type::eq_int_type(ch, traits_type::eof()))
			return traits_type::not_eof(ch);
		*pptr() = traits_type::to_char_type(ch);
		pbump(1);
		return ch;
	}
	std::streamsize xsputn(const char *s, std::streamsize n) override
	{
		if (n <= 0 || closed())
			return 0;
		auto size = static_cast<std::size_t>(n);
		if (size > static_cast<std::size_t>(epptr() - pptr())) {
			if (!drain())
				return 0;
			if (size >= capacity)
				return put(s, size) ? n : 0;
		}
		std::memcpy(pptr(), s, size);
		pbump(static_cast<int>(size));
		return n;
	}
	int sync() override
	{
		return drain() ? 0 : -1;
	}

      private:
	// Committed, moved from or never opened: a write fails at once, with
	// EINVAL where nothing failed before.
	bool closed() noexcept
	{
		if (pptr())
			return false;
		if (!err_)
			err_ = std::make_error_code(std::errc::invalid_argument);
		return true;
	}
	bool put(const char *s, std::size_t size) noexcept
	{
		if (!err_ && size)
			save_.write({s, size}, err_);
		return !err_;
	}
	// Writes out what the buffer holds and empties it, whatever the result.
	bool drain() noexcept
	{
		bool ok = put(pbase(), static_cast<std::size_t>(pptr() - pbase()));
		setp(pbase(), epptr());
		return ok;
	}

	std::unique_ptr<char[]> buf_;
	pending save_;
	std::error_code err_;
};

} // namespace detail

// An ostream whose bytes become the file at path on commit(). A failed open
// or write sets failbit or badbit, and error() tells the first failure; the
// destructor aborts a stream not committed.
class ofstream : public std::ostream {
      public:
	explicit ofstream(const std::filesystem::path &path, unsigned flags = 0, mode_t mode = 0666)
	    : std::ostream(nullptr)
	{
		rdbuf(&buf_);
		if (buf_.open(path, flags, mode))
			setstate(failbit);
	}

	// The other stream is left closed, failing every write with EINVAL.
	ofstream(ofstream &&other) : std::ostream(std::move(other)), buf_(std::move(other.buf_))
	{
		set_rdbuf(&buf_);
	}
	// Aborts the save this stream held. Kept out of line, as std::ofstream's
	// is: inlined, GCC 12 at -O3 warns falsely (-Wstringop-overflow) within
	// basic_ios::swap, which breaks a -Werror build.
#if defined(__GNUC__) && !defined(__clang__)
	__attribute__((noinline))
#endif
	ofstream &
	operator=(ofstream &&other)
	{
		std::ostream::operator=(std::move(other));
		buf_ = std::move(other.buf_);
		return *this;
	}

	std::error_code error() const noexcept
	{
		return buf_.error();
	}
	// Writes out the buffer and commits: the first failure, of a write or
	// of the commit, or none, which also sets failbit (as a failed close of
	// a std::ofstream does, with no exception thrown). The stream is closed
	// after, whatever the result.
	std::error_code commit() noexcept
	{
		std::error_code ec = buf_.commit();
		if (ec) {
#ifdef __cpp_exceptions
			try {
				setstate(failbit); // set before any exception it throws
			} catch (...) {
			}
#else
			setstate(failbit);
#endif
		}
		return ec;
	}

      private:
	detail::replacebuf buf_;
};

} // namespace zv

#endif
