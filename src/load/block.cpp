// SPDX-License-Identifier: MIT
#include "block.h"

#include "open.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

// The C libraries whose allocator the rule knows: glibc's, and musl's (the
// Linux C library that defines no __GLIBC__ and is not Android's).
#if defined(__GLIBC__) && !defined(__UCLIBC__)
#define ZV_GLIBC 1
#include <gnu/libc-version.h>
#include <link.h>
#include <malloc.h>
// Defined by glibc's malloc alone: in a static program, there only if that
// malloc is the one linked in. Both are referenced weakly, so that a static
// program with an allocator of its own links without glibc's: a null
// address says the malloc is another's.
#pragma weak malloc_info
#pragma weak malloc_usable_size
#elif defined(__linux__) && !defined(__GLIBC__) && !defined(__BIONIC__)
#define ZV_MUSL 1
#include <link.h>
#endif

namespace {

// Unread, so far, for a cached answer.
constexpr size_t unknown = SIZE_MAX;

#if defined(ZV_GLIBC) || defined(ZV_MUSL)
// No C library maps a block of its own below 128 KiB unless the program asks
// (glibc's smallest mmap threshold, and just past musl's): so small a block
// is taken as malloc gives it, and a small load pays for no check.
constexpr size_t align_min = size_t{128} << 10;

// The loaded object (executable or shared library) whose segments hold an
// address, and whether it is the program itself, which a statically linked
// C library is part of.
struct Object {
	uintptr_t addr;
	const void *id;
	bool program;
	bool first;
};

int find_object(dl_phdr_info *info, size_t /*size*/, void *data)
{
	auto *o = static_cast<Object *>(data);
	bool program = o->first; // the program is reported first
	o->first = false;
	for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) &ph = info->dlpi_phdr[i];
		if (ph.p_type == PT_LOAD && o->addr - (info->dlpi_addr + ph.p_vaddr) < ph.p_memsz) {
			o->id = info->dlpi_phdr;
			o->program = program;
			return 1;
		}
	}
	return 0;
}

template <typename Fn>
Object object_of(Fn *fn)
{
	Object o = {reinterpret_cast<uintptr_t>(fn), nullptr, false, true};
	dl_iterate_phdr(find_object, &o);
	return o;
}

// Whether malloc (and glibc's malloc_usable_size, which the rule reads) is
// the C library's own, and not an allocator's preloaded or linked in its
// place. An allocator that replaces malloc replaces free and posix_memalign
// with it, as glibc and musl require.
bool allocator_is_libc()
{
#ifdef ZV_GLIBC
	Object libc = object_of(&gnu_get_libc_version);
	if (libc.program)
		// A weak name's address is null where nothing defines it.
		// cppcheck-suppress knownConditionTrueFalse
		return &malloc_info != nullptr;
	// cppcheck-suppress knownConditionTrueFalse
	if (!&malloc_usable_size || object_of(&malloc_usable_size).id != libc.id)
		return false;
#else
	// A static program may bring its own malloc, which musl's
	// posix_memalign would take for its own: only plain malloc there.
	Object libc = object_of(&sysconf);
	if (libc.program)
		return false;
#endif
	return libc.id && object_of(&malloc).id == libc.id;
}

// The huge page size, for a block that may hold one: no Linux system has a
// transparent huge page under 1 MiB (s390x's), so a smaller block spares a
// first load the read of the kernel's size.
size_t huge_page_for(size_t size)
{
	return size >= size_t{1} << 20 ? zv::huge_page_size() : 0;
}

size_t alignment(size_t size)
{
	size_t huge = huge_page_for(size);
	return huge && size >= huge ? huge : zv::page_size();
}

#ifdef ZV_GLIBC
// glibc's signature of a block in a mapping of its own (one past its mmap
// threshold): the usable size runs to the mapping's end, a page boundary. A
// heap block ends one word past a 16-byte boundary, never on a page.
bool own_mapping(void *buf)
{
	return (reinterpret_cast<uintptr_t>(buf) + malloc_usable_size(buf)) % zv::page_size() == 0;
}

// A block that comes as a fresh mapping is slow to read into twice over: the
// kernel copies from the page cache into glibc's mapped blocks, which start
// two words past a page, at a third of the rate into page-aligned memory, and
// it faults the mapping in a page at a time. So such a block is asked for
// again aligned, and *fresh says that the block handed back is a fresh
// mapping. A heap block, already faulted in and reused, stays. The first
// block is held until the aligned one is had, so that a failure keeps it.
void *take_block(size_t size, bool *fresh)
{
	void *buf = malloc(size);
	void *aligned;

	*fresh = buf && own_mapping(buf);
	if (!*fresh || posix_memalign(&aligned, alignment(size), size) != 0)
		return buf;
	if (!own_mapping(aligned)) {
		free(aligned);
		return buf;
	}
	zv::release_block(buf);
	return aligned;
}
#elif defined(ZV_MUSL)
// musl maps each block past its threshold on its own and unmaps it when
// freed: such a block is always fresh, so it is asked for aligned at once.
void *take_block(size_t size, bool *fresh)
{
	void *buf;

	*fresh = posix_memalign(&buf, alignment(size), size) == 0;
	return *fresh ? buf : malloc(size);
}
#endif

// One hint for a fresh block, on the whole pages it holds: huge pages where
// it holds a huge page, so the read faults once per huge page; a smaller
// block is faulted in by one call, cheaper than a fault per page in the read.
// A heap block gets neither: a hint would split the heap's mapping, and its
// pages are mostly in already. The result is ignored; a kernel without the
// advice reads as before.
void advise_fresh(void *buf, size_t size)
{
	size_t page = zv::page_size();
	size_t huge = huge_page_for(size);
	size_t lead = (page - reinterpret_cast<uintptr_t>(buf) % page) % page;
	if (size < lead + page)
		return;
	void *start = static_cast<char *>(buf) + lead;
	size_t whole = (size - lead) / page * page;
#ifdef MADV_HUGEPAGE
	if (huge && size >= huge) {
		madvise(start, whole, MADV_HUGEPAGE);
		return;
	}
#endif
#ifdef MADV_POPULATE_WRITE
	madvise(start, whole, MADV_POPULATE_WRITE);
#endif
	(void)start;
	(void)whole;
	(void)huge;
}
#endif

} // namespace

namespace zv {

size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t read_huge_page_size(const char *path)
{
	char text[32] = {};
	int fd = open_file(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	// A signal must not leave the process without huge pages for good.
	ssize_t n = retried([&] { return read(fd, text, sizeof text - 1); });
	close_file(fd);
	size_t size = 0;
	for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) {
		if (size > SIZE_MAX / 16)
			return 0;
		size = size * 10 + static_cast<size_t>(text[i] - '0');
	}
	bool fits = size > page_size() && (size & (size - 1)) == 0;
	return fits ? size : 0;
}

size_t huge_page_size()
{
	static std::atomic<size_t> cached{unknown};
	size_t size = cached.load(std::memory_order_relaxed);
	if (size == unknown) {
		// Inside a load, which may be cancelled: the read leaves no
		// descriptor open.
		int state;
		pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
		size = read_huge_page_size("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
		pthread_setcancelstate(state, nullptr);
		cached.store(size, std::memory_order_relaxed);
	}
	return size;
}

#if defined(ZV_GLIBC) || defined(ZV_MUSL)
namespace {

std::atomic<int> libc_rule{-1};

// The rule is decided as the library is loaded, before the program's own
// constructors: dl_iterate_phdr takes a lock that a fork leaves held in the
// child when another thread was inside it, so a child must never need it.
// Only a load from an earlier constructor decides it later.
__attribute__((constructor(101))) void decide_rule()
{
	libc_allocator();
}

} // namespace
#endif

bool libc_allocator()
{
#if defined(ZV_GLIBC) || defined(ZV_MUSL)
	int is = libc_rule.load(std::memory_order_relaxed);
	if (is < 0) {
		is = allocator_is_libc();
		libc_rule.store(is, std::memory_order_relaxed);
	}
	return is;
#else
	return false;
#endif
}

void release_block(void *buf)
{
#ifdef ZV_GLIBC
	// Freed whole, a mapped block lifts glibc's mmap threshold to its size
	// for the whole process (later blocks up to that size would then come
	// from the heap, and stay resident once freed). Shrunk to a page first,
	// it is freed below any threshold.
	if (buf && libc_allocator() && own_mapping(buf)) {
		void *small = realloc(buf, 1);
		if (small)
			buf = small;
	}
#endif
	free(buf);
}

void *alloc_block(size_t size)
{
#if defined(ZV_GLIBC) || defined(ZV_MUSL)
	if (size >= align_min && libc_allocator()) {
		bool fresh;
		void *buf = take_block(size, &fresh);
		if (fresh)
			advise_fresh(buf, size);
		return buf;
	}
#endif
	return malloc(size);
}

} // namespace zv
