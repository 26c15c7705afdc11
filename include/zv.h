/* libzv: move a block of bytes between memory and a named file. */
#ifndef ZV_H
#define ZV_H

#include <stddef.h>

#define ZV_VERSION_MAJOR 0
#define ZV_VERSION_MINOR 1
#define ZV_VERSION_PATCH 0
#define ZV_VERSION "0.1.0"

#if defined(__GNUC__) || defined(__clang__)
#define ZV_API __attribute__((__visibility__("default")))
#define ZV_NONNULL(...) __attribute__((__nonnull__(__VA_ARGS__)))
#else
#define ZV_API
#define ZV_NONNULL(...)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Save the first size bytes of buf as the whole contents of filename.
 *
 * The file is opened write-only, created with mode 0640 (less the umask) if
 * absent, and truncated to zero length if present; an existing file keeps its
 * owner and mode. Symbolic links are followed. The bytes are written as they
 * lie in memory, with no header, framing or conversion. buf may be null when
 * size is 0.
 *
 * Best effort: nothing is reported. A failed open changes nothing; a failed
 * write can leave the file partly written, its old contents already gone.
 * The replace happens in place (no temporary file and rename) and is not
 * synced to stable storage. Thread-safe; calls on one path are not
 * coordinated with each other.
 */
ZV_API void zv_dumpdata(const char *filename, const void *buf, size_t size) ZV_NONNULL(1);

/*
 * Load the whole of filename into one block from malloc, or from
 * posix_memalign (page-aligned) where glibc's malloc would hand out a fresh
 * mapping of its own; a program that replaces the allocator must replace
 * posix_memalign too.
 *
 * Returns 0 on success, with *buf holding a block of exactly the file's size
 * (no terminator added; the caller releases it with free) and *size that size.
 * The size is the one fstat reports for the open file, so a pseudo-file that
 * reports 0 loads as empty. An empty file yields a block from malloc(0).
 *
 * On failure returns a positive errno value, leaves *buf null, and holds
 * nothing open or allocated:
 *   errno of open or fstat   the file cannot be opened or examined
 *   EOVERFLOW                its size does not fit in size_t
 *   ENOMEM                   the block cannot be allocated
 *   errno of the read        reading failed; *size holds the file's size
 *   EINVAL                   fewer bytes arrived than the size reported
 *                            (the file shrank); *size holds the file's size
 * In the first three cases *size is unchanged.
 * *buf is set to null first; a pointer already there is not freed.
 * Thread-safe; a load that races a save of the same path may see the file
 * empty or partly written, or zeros where the save cut it short.
 */
ZV_API int zv_undumpdata(const char *filename, void **buf, size_t *size) ZV_NONNULL(1, 2, 3);

#ifdef __cplusplus
}
#endif

#endif
