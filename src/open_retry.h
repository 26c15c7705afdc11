/* SPDX-License-Identifier: MIT */
// open() that retries a call interrupted by a signal.
#pragma once

#include <sys/types.h>

namespace zv {

// As open(path, flags, mode), but a call that fails with EINTR is made again.
int open_retry(const char *path, int flags, mode_t mode = 0);

} // namespace zv
