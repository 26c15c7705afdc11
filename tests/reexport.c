/* SPDX-License-Identifier: MIT */
/* A shared library of its own, hidden by default, with the static archive
 * linked in: it exports its one function and none of libzv's. */
#include <zv.h>

__attribute__((__visibility__("default"))) int reexport_load(const char *path, void **buf,
                                                             size_t *size)
{
	return zv_undumpdata(path, buf, size);
}
