/* SPDX-License-Identifier: MIT */
// The descriptor load, which the load by name shares.
#pragma once

#include <cstddef>
#include <sys/stat.h>

namespace zv {

// zv_undumpfd(fd, buf, size, limit) of a descriptor fstat found to be sb,
// *buf already null; the errno value is returned, not stored.
int load_fd(int fd, const struct stat &sb, void **buf, size_t *size, size_t limit);

// Shrinks the block *p of more than n bytes to them (to 1 for none, as
// realloc to 0 bytes may free it); where realloc fails, *p serves as it is.
void shrink_block(void **p, size_t n);

} // namespace zv
