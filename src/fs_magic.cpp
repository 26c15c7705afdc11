// SPDX-License-Identifier: MIT
#include "fs_magic.h"

#include "open.h"

#ifdef __linux__
#include <sys/vfs.h>

namespace zv {

int64_t fs_magic(int fd)
{
	struct statfs fs = {};
	if (retried([&] { return fstatfs(fd, &fs); }) < 0)
		return -1;
	// Unsigned first, so that 0x9123683e does not turn negative where f_type is a signed 32-bit
	// type.
	return static_cast<uint32_t>(fs.f_type);
}

} // namespace zv
#endif
