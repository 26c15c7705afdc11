/* SPDX-License-Identifier: MIT */
// Full-count descriptor transfers used by the library's file functions.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace zv {

// Read until count bytes are in buf or end of file. Interrupted calls are
// retried and partial reads continued. Returns the count read, shorter only
// at end of file, or -1 with errno set by the failing read.
ssize_t net_read(int fd, void *buf, size_t count);

// Write all count bytes of buf, retrying interrupted calls and continuing
// after partial writes. Returns the count written, or -1 with errno set by
// the failing write.
ssize_t net_write(int fd, const void *buf, size_t count);

} // namespace zv
