/* SPDX-License-Identifier: MIT */
/* Compiled as every C and C++ standard: the header alone, used once. */
#include <zv.h>

int header_check(const char *path, void **buf, size_t *size)
{
	zv_dumpdata(path, buf, 0);
	return zv_undumpdata(path, buf, size);
}
