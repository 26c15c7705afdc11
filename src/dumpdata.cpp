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
static bool own_mapping(void *buf, size_t page)
{
#ifdef __GLIBC__
	return buf && (reinterpret_cast<uintptr_t>(buf) + malloc_usable_size(buf)) % page == 0;
#else
	(void)buf;
	(void)page;
	return false;
#endif
}

// glibc maps no block under 128 KiB unless the program lowers its threshold;
// so small a block is taken as malloc gives it, sparing a small load the
// extra calls of the check.
constexpr size_t align_min = size_t{128} << 10;

// A transparent huge page on x86-64, and on arm64 with 4 KiB pages.
constexpr size_t huge_page = size_t{2} << 20;

// A block that comes as a fresh mapping is slow to read into twice over: the
// kernel copies from the page cache into glibc's mapped blocks, which start
// two words past a page, at a third of the rate into page-aligned memory, and
// it faults the mapping in a page at a time. So such a block is asked for
// again aligned, to a huge page if it holds one, and *fresh says that the
// block handed back is a fresh mapping; a heap block, already faulted in and
// reused, stays. Freeing the first try also lifts glibc's mmap threshold, so
// later loads of this size come from the heap.
static void *alloc_block(size_t size, bool *fresh)
{
	void *buf = malloc(size);
	size_t page;

	*fresh = false;
	if (size < align_min || !own_mapping(buf, page = page_size()))
		return buf;
	size_t align = size >= huge_page ? huge_page : page;
	if (reinterpret_cast<uintptr_t>(buf) % align != 0) {
		free(buf);
		if (posix_memalign(&buf, align, size) != 0)
			return nullptr;
	}
	*fresh = own_mapping(buf, page);
	return buf;
}

// One hint for a fresh, aligned block: huge pages for the whole huge pages it
// holds, so the read faults once per 2 MiB; a smaller block is faulted in by
// one call, cheaper than a fault per page in the read. A heap block gets
// neither: a hint would split the heap's mapping, and its pages are mostly in
// already. The result is ignored; a kernel without the advice reads as before.
static void advise_fresh(void *buf, size_t size)
{
	size_t page = page_size();
	size_t whole = size / page * page;
#ifdef MADV_HUGEPAGE
	if (size >= huge_page) {
		madvise(buf, whole, MADV_HUGEPAGE);
		return;
	}
#endif
#ifdef MADV_POPULATE_WRITE
	madvise(buf, whole, MADV_POPULATE_WRITE);
#endif
	(void)buf;
	(void)whole;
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
	bool fresh;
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
	*buf = alloc_block(static_cast<size_t>(sb.st_size), &fresh);
	if (!*buf) {
		ret = ENOMEM;
		goto out;
	}
	*size = static_cast<size_t>(sb.st_size);
	if (fresh)
		advise_fresh(*buf, *size);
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
