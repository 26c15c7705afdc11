// SPDX-License-Identifier: MIT
#include "zv.h"

#include "net.h"
#include "open.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using zv::close_file;
using zv::close_file_handler;
using zv::net_read;
using zv::net_write;
using zv::open_file;

extern "C" void zv_dumpdata(const char *filename, const void *buf, size_t size)
{
	int fd = open_file(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
	if (fd < 0)
		return;
	// A thread cancelled in a write still closes the descriptor.
	pthread_cleanup_push(close_file_handler, &fd);
	net_write(fd, buf, size);
	pthread_cleanup_pop(1);
}

// A negative size, or one that size_t cannot hold (a 32-bit build meeting a
// file over 4 GiB), cannot be loaded whole.
static bool fits_size_t(off_t n)
{
	return n >= 0 &&
	       static_cast<uintmax_t>(static_cast<size_t>(n)) == static_cast<uintmax_t>(n);
}

static size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// glibc's signature of a block in a mapping of its own (one past its mmap
// threshold): the usable size runs to the mapping's end, a page boundary. A
// heap block ends one word past a 16-byte boundary, never on a page.
static bool own_mapping(void *buf)
{
#ifdef __GLIBC__
	return buf &&
	       (reinterpret_cast<uintptr_t>(buf) + malloc_usable_size(buf)) % page_size() == 0;
#else
	(void)buf;
	return false;
#endif
}

// glibc maps no block under 128 KiB unless the program lowers its threshold;
// so small a block is taken as malloc gives it, sparing a small load the
// extra calls of the check.
constexpr size_t align_min = size_t{128} << 10;

// The kernel copies from the page cache into a page-aligned block about three
// times as fast as into glibc's mapped blocks, which start two words past a
// page. So a block that comes as a fresh mapping is asked for again aligned;
// a heap block, already faulted in and reused, stays. Freeing the first try
// also lifts glibc's mmap threshold, so that later loads of this size come
// from the heap as before.
static void *alloc_block(size_t size)
{
	void *buf = malloc(size);
	if (size < align_min || !own_mapping(buf) ||
	    reinterpret_cast<uintptr_t>(buf) % page_size() == 0)
		return buf;
	free(buf);
	return posix_memalign(&buf, page_size(), size) == 0 ? buf : nullptr;
}

// Asking for huge pages on a block in a mapping of its own lets the read
// fault once per huge page instead of once per page; a hint into a heap would
// split its mapping, and a block under 4 MiB gained nothing measurable.
constexpr size_t huge_hint_min = size_t{4} << 20;

static void hint_huge_pages(void *buf, size_t size)
{
#ifdef MADV_HUGEPAGE
	if (size < huge_hint_min || !own_mapping(buf))
		return;
	size_t page = page_size();
	size_t head = (page - reinterpret_cast<uintptr_t>(buf) % page) % page;
	madvise(static_cast<char *>(buf) + head, (size - head) / page * page, MADV_HUGEPAGE);
#else
	(void)buf;
	(void)size;
#endif
}

// What a load holds, for a thread cancelled in its read to release.
struct held {
	int fd;
	void **buf;
};

static void release_held(void *arg)
{
	auto *h = static_cast<held *>(arg);
	free(*h->buf);
	*h->buf = nullptr;
	close_file(h->fd);
}

// net_read into *buf, freeing the block and closing fd should the thread be
// cancelled in the read, the load's one cancellation point after its open.
static ssize_t read_cancellable(int fd, void **buf, size_t size)
{
	held h = {fd, buf};
	ssize_t sret;

	pthread_cleanup_push(release_held, &h);
	sret = net_read(fd, *buf, size);
	pthread_cleanup_pop(0);
	return sret;
}

extern "C" int zv_undumpdata(const char *filename, void **buf, size_t *size)
{
	struct stat sb;
	ssize_t sret;
	int ret = 0;
	int fd;

	*buf = nullptr;
	fd = open_file(filename, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	if (fstat(fd, &sb) < 0) {
		ret = errno;
		goto out;
	}
	if (!fits_size_t(sb.st_size)) {
		ret = EOVERFLOW;
		goto out;
	}
	*buf = alloc_block(static_cast<size_t>(sb.st_size));
	if (!*buf) {
		ret = ENOMEM;
		goto out;
	}
	*size = static_cast<size_t>(sb.st_size);
	hint_huge_pages(*buf, *size);
	sret = read_cancellable(fd, buf, *size);
	if (sret < 0)
		ret = errno;
	else if (static_cast<size_t>(sret) != *size)
		ret = EINVAL;
out:
	if (ret) {
		free(*buf);
		*buf = nullptr;
	}
	close_file(fd);
	return ret;
}
