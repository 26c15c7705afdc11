/* SPDX-License-Identifier: MIT */
/* Force-included (-include) into every C++ source of a build that stands
 * for a system without O_TMPFILE and without madvise's advice: the headers
 * that define them come first, so that their guards keep them out after the
 * names are taken away. The library then takes its named temporary file and
 * gives no hint; the tests see the same names missing. */
#ifndef ZV_NO_TMPFILE_H
#define ZV_NO_TMPFILE_H
#include <fcntl.h>
#include <sys/mman.h>
#undef O_TMPFILE
#undef MADV_HUGEPAGE
#undef MADV_POPULATE_WRITE
#endif
