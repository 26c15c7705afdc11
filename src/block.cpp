// SPDX-License-Identifier: MIT
#include "block.h"

#include <cstdint>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// glibc's signature of a block in a mapping of its own (one past its mmap
// threshold): the usable size runs to the mapping's end, a page boundary. A
// heap block ends one word past a 16-byte boundary, never on a page.
bool own_mapping(void *buf, size_t page)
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

} // namespace

namespace zv {

// A block that comes as a fresh mapping is slow to read into twice over: the
// kernel copies from the page cache into glibc's mapped blocks, which start
// two words past a page, at a third of the rate into page-aligned memory, and
// it faults the mapping in a page at a time. So such a block is asked for
// again aligned, to a huge page if it holds one, and *fresh says that the
// block handed back is a fresh mapping; a heap block, already faulted in and
// reused, stays. Freeing the first try also lifts glibc's mmap threshold, so
// later loads of this size come from the heap.
void *alloc_block(size_t size, bool *fresh)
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
void advise_fresh(void *buf, size_t size)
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

} // namespace zv
