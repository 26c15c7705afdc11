/* SPDX-License-Identifier: MIT */
/* The one call that Debian's unwinder (libgcc_eh, built against glibc 2.35)
 * needs of the C library and musl lacks: which loaded object holds an
 * address, and where its unwind table is. Linked only into the test suite's
 * musl build, so that a thrown exception finds its handler there too. */
#define _GNU_SOURCE
#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>

/* glibc's layout on x86-64, where the structure has no data base. */
struct dl_find_object {
	unsigned long long dlfo_flags;
	void *dlfo_map_start;
	void *dlfo_map_end;
	struct link_map *dlfo_link_map;
	void *dlfo_eh_frame;
	unsigned long long reserved[7];
};

struct search {
	uintptr_t pc;
	struct dl_find_object *found;
	int hit;
};

static int visit(struct dl_phdr_info *info, size_t size, void *arg)
{
	struct search *s = arg;
	uintptr_t start = UINTPTR_MAX, end = 0;
	void *eh = NULL;
	int inside = 0;
	size_t i;

	(void)size;
	for (i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		uintptr_t from = info->dlpi_addr + ph->p_vaddr;
		if (ph->p_type == PT_GNU_EH_FRAME)
			eh = (void *)from;
		if (ph->p_type != PT_LOAD)
			continue;
		if (from < start)
			start = from;
		if (from + ph->p_memsz > end)
			end = from + ph->p_memsz;
		if (s->pc >= from && s->pc < from + ph->p_memsz)
			inside = 1;
	}
	if (!inside)
		return 0;
	s->found->dlfo_flags = 0;
	s->found->dlfo_map_start = (void *)start;
	s->found->dlfo_map_end = (void *)end;
	s->found->dlfo_link_map = NULL;
	s->found->dlfo_eh_frame = eh;
	s->hit = 1;
	return 1;
}

int _dl_find_object(void *address, struct dl_find_object *result)
{
	struct search s = {(uintptr_t)address, result, 0};

	dl_iterate_phdr(visit, &s);
	return s.hit ? 0 : -1;
}
