/* SPDX-License-Identifier: MIT */
/* Compiled as every C and C++ standard: the header alone, used once, with
 * what its text names (SIZE_MAX). */
#include <zv.h>

int header_check(const char *path, void **buf, size_t *size)
{
	zv_dumpdata(path, buf, 0);
	if (zv_undumpfd(0, buf, size, SIZE_MAX) == 0)
		return 0;
	return zv_undumpdata(path, buf, size);
}
