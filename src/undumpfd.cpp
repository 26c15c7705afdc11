// SPDX-License-Identifier: MIT
#include "zv.h"

#include "block.h"
#include "held.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using zv::advise_fresh;
using zv::alloc_block;
using zv::fits_size_t;
using zv::read_held;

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

// What a full block of cap bytes grows to so that it holds need bytes (at
// most limit): twice its size, or first_size, within limit.
size_t grown(size_t cap, size_t need, size_t limit)
{
	size_t to = cap > limit / 2 ? limit : std::max(cap * 2, first_size);
	return std::max(std::min(to, limit), need);
}

// A block of cap bytes to take the place of p and its first n bytes, from
// alloc_block and hinted as a regular file's block is: the kernel reads into
// such a block, aligned, several times as fast as into one that realloc
// moved, far more than the copy costs. Null, p kept, if none can be had.
void *moved(void *p, size_t n, size_t cap)
{
	bool fresh;
	void *q = alloc_block(cap, &fresh);

	if (!q)
		return nullptr;
	if (fresh)
		advise_fresh(q, cap);
	memcpy(q, p, n);
	free(p);
	return q;
}

} // namespace

extern "C" int zv_undumpfd(int fd, void **buf, size_t *size, size_t limit)
{
	struct stat sb;
	char probe[probe_size];
	size_t cap, n = 0;
	bool fresh = false;
	ssize_t sret;
	int ret = 0;
	void *p;

	*buf = nullptr;
	if (fstat(fd, &sb) < 0)
		return errno;
	off_t left = remaining(fd, sb, limit);
	if (left >= 0) {
		if (!fits_size_t(left))
			return EOVERFLOW;
		if (static_cast<size_t>(left) > limit)
			return EFBIG;
		cap = static_cast<size_t>(left);
		p = alloc_block(cap, &fresh);
	} else {
		cap = std::min(first_size, limit);
		p = malloc(cap);
	}
	if (!p)
		return ENOMEM;
	if (fresh)
		advise_fresh(p, cap);
	// A read shorter than asked has met the end of the input. A full block
	// reads on into the probe, and grows to take what the probe found.
	for (;;) {
		sret = read_held(fd, static_cast<char *>(p) + n, cap - n, &p, -1);
		if (sret < 0)
			goto failed;
		n += static_cast<size_t>(sret);
		if (n < cap)
			break;
		sret = read_held(fd, probe, sizeof probe, &p, -1);
		if (sret < 0)
			goto failed;
		if (sret == 0)
			break;
		size_t more = static_cast<size_t>(sret);
		if (more > limit - n) {
			ret = EFBIG;
			goto out;
		}
		// A probe that came short holds all the rest.
		bool last = more < sizeof probe;
		size_t to = last ? n + more : grown(cap, n + more, limit);
		void *q = moved(p, n, to);
		if (!q) {
			ret = ENOMEM;
			goto out;
		}
		p = q;
		memcpy(static_cast<char *>(p) + n, probe, more);
		n += more;
		cap = to;
		if (last)
			break;
	}
	// One shrink to the bytes read; should it fail, the larger block serves.
	// realloc to 0 bytes may free the block, so an empty input keeps one.
	if (n < cap) {
		void *q = realloc(p, std::max(n, size_t{1}));
		if (q)
			p = q;
	}
	*buf = p;
	*size = n;
	return 0;
failed:
	ret = errno;
out:
	free(p);
	return ret;
}
