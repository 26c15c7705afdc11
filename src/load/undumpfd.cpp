// SPDX-License-Identifier: MIT
#include "zv.h"

#include "block.h"
#include "held.h"
#include "load.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using zv::alloc_block;
using zv::read_held;
using zv::release_block;

namespace {

// The first block of a descriptor with no size to go by (a page: pseudo-files
// mostly hold less, and a pipe streams as fast from it), and the least a
// block grows by.
constexpr size_t first_size = 4096;

// What a full block's next read goes into: enough to tell the end from more.
constexpr size_t probe_size = 4096;

// A file smaller than this is not asked its position, a system call as dear
// as its read: its block takes the whole size, and a descriptor that stood
// past the start ends with the one shrink.
constexpr off_t unpositioned = off_t{64} << 10;

// The most bytes a regular file holds past fd's position, or -1 where there
// is no size to go by: not a regular file, a size of 0 (as /proc reports),
// or no position to be had. Such a descriptor is read as a stream.
off_t remaining(int fd, const struct stat &sb, size_t limit)
{
	if (!S_ISREG(sb.st_mode) || sb.st_size <= 0)
		return -1;
	if (sb.st_size < unpositioned && static_cast<size_t>(sb.st_size) <= limit)
		return sb.st_size;
	off_t at = lseek(fd, 0, SEEK_CUR);
	if (at < 0)
		return -1;
	return at < sb.st_size ? sb.st_size - at : 0;
}

// A block being read into: cap bytes at p, the first n of them read.
struct Block {
	void *p;
	size_t cap;
	size_t n;
};

// Moves b into a block of cap bytes from alloc_block, aligned as a regular
// file's block is: the kernel reads into such a block, aligned, several
// times as fast as into one that realloc moved, far more than the copy
// costs. The outgrown block is released as one the caller never saw. False,
// b unchanged, if none can be had.
bool move_to(Block *b, size_t cap)
{
	void *q = alloc_block(cap);

	if (!q)
		return false;
	memcpy(q, b->p, b->n);
	release_block(b->p);
	b->p = q;
	b->cap = cap;
	return true;
}

// Appends the more bytes of probe, read after b filled up, to b: grown to
// twice its size (at least first_size, at most limit), or to just those
// bytes where they end the input. 0, or EFBIG or ENOMEM.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int take(Block *b, const char *probe, size_t more, bool last, size_t limit)
{
	if (more > limit - b->n)
		return EFBIG;
	size_t to = b->cap > limit / 2 ? limit : std::max(b->cap * 2, first_size);
	if (!move_to(b, last ? b->n + more : std::max(std::min(to, limit), b->n + more)))
		return ENOMEM;
	memcpy(static_cast<char *>(b->p) + b->n, probe, more);
	b->n += more;
	return 0;
}

// Reads fd to its end into b, within limit: 0, or an errno value. A read
// shorter than asked has met the end. A full block reads on into the probe,
// and grows to take what the probe found; a probe that came short holds all
// the rest.
int read_to_end(int fd, Block *b, size_t limit)
{
	char probe[probe_size];

	for (;;) {
		ssize_t sret =
		    read_held(fd, static_cast<char *>(b->p) + b->n, b->cap - b->n, &b->p, -1);
		if (sret < 0)
			return errno;
		b->n += static_cast<size_t>(sret);
		if (b->n < b->cap)
			return 0;
		sret = read_held(fd, probe, sizeof probe, &b->p, -1);
		if (sret <= 0)
			return sret < 0 ? errno : 0;
		size_t more = static_cast<size_t>(sret);
		bool last = more < sizeof probe;
		int ret = take(b, probe, more, last, limit);
		if (ret || last)
			return ret;
	}
}

} // namespace

namespace zv {

void shrink_block(void **p, size_t n)
{
	void *q = realloc(*p, std::max(n, size_t{1}));
	if (q)
		*p = q;
}

int load_fd(int fd, const struct stat &sb, void **buf, size_t *size, size_t limit)
{
	Block b = {nullptr, 0, 0};
	int ret;

	off_t left = remaining(fd, sb, limit);
	if (left >= 0) {
		if (!fits_size_t(left))
			return EOVERFLOW;
		if (static_cast<size_t>(left) > limit)
			return EFBIG;
		b.cap = static_cast<size_t>(left);
		b.p = alloc_block(b.cap);
	} else {
		b.cap = std::min(first_size, limit);
		b.p = malloc(b.cap);
	}
	if (!b.p)
		return ENOMEM;
	ret = read_to_end(fd, &b, limit);
	if (ret) {
		release_block(b.p);
		return ret;
	}
	// One shrink to the bytes read; should it fail, the larger block serves.
	if (b.n < b.cap)
		shrink_block(&b.p, b.n);
	*buf = b.p;
	*size = b.n;
	return 0;
}

} // namespace zv

extern "C" int zv_undumpfd(int fd, void **buf, size_t *size, size_t limit)
{
	struct stat sb;
	int ret;

	*buf = nullptr;
	ret = fstat(fd, &sb) < 0 ? errno : zv::load_fd(fd, sb, buf, size, limit);
	if (ret)
		errno = ret;
	return ret;
}
