/* SPDX-License-Identifier: MIT */
/* Force-included (-include) into every C++ source of a build that stands
 * for a POSIX system without Linux's extensions: with __linux__ undefined
 * on the command line, the library leaves out its ACL, /proc and file
 * system checks; the names only Linux's headers give are taken away after
 * those headers, so that a use left unguarded fails to compile. */
#ifndef ZV_NO_LINUX_H
#define ZV_NO_LINUX_H
#include "no_tmpfile.h"
#include <errno.h>
#undef O_PATH
#undef AT_EMPTY_PATH
#undef ENODATA
#undef F_GETPIPE_SZ
#undef MAP_HUGETLB
#undef MAP_POPULATE
#endif
