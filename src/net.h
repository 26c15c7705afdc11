/* SPDX-License-Identifier: MIT */
// Full-count descriptor transfers used by the library's file functions.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace zv {

// Read until count bytes are in buf or end of file. Interrupted calls are
// retried and partial reads continued. Returns the count read, shorter only
// at end of file, or -1 with errno set by the failing read. A count past
// SSIZE_MAX (possible in a 32-bit build) could not be returned: it fails at
// once with EOVERFLOW.
ssize_t net_read(int fd, void *buf, size_t count);

// Write all count bytes of buf, retrying interrupted calls and continuing
// after partial writes; where a non-blocking fd is full (EAGAIN), poll waits
// until it takes more, retried when interrupted. All or nothing: a
// non-negative result means every byte was written; it is count, or
// SSIZE_MAX for a larger count (a 32-bit build). Returns -1 with errno set by
// the failing write or poll, or EIO when two writes in a row move no byte:
// after one that moves none, the next is asked, as it may give the error the
// first held back.
ssize_t net_write(int fd, const void *buf, size_t count);

} // namespace zv
