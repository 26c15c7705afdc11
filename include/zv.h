/* SPDX-License-Identifier: MIT */
/* libzv: move a block of bytes between memory and a named file. */
#ifndef ZV_H
#define ZV_H

#include <stddef.h>

#define ZV_VERSION_MAJOR 0
#define ZV_VERSION_MINOR 1
#define ZV_VERSION_PATCH 0
#define ZV_VERSION "0.1.0"

/* ZV_API exports a function only from the shared library's own build; a
 * static archive linked into another shared library is not re-exported.
 * ZV_NONNULL takes its argument numbers in parentheses, as C89 and C++98
 * have no variadic macros. */
#if defined(__GNUC__) || defined(__clang__)
#ifdef ZV_BUILD_SHARED
#define ZV_API __attribute__((__visibility__("default")))
#else
#define ZV_API
#endif
#define ZV_NONNULL(args) __attribute__((__nonnull__ args))
#else
#define ZV_API
#define ZV_NONNULL(args)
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
 *
 * Two failures raise a signal that ends a process keeping the default
 * action: SIGPIPE for a pipe or FIFO whose reader has gone, SIGXFSZ for a
 * write past the file size limit (RLIMIT_FSIZE). Ignore or block the signal
 * to have the save fail silently instead.
 */
ZV_API void zv_dumpdata(const char *filename, const void *buf, size_t size) ZV_NONNULL((1));

/*
 * Load the whole of filename into one block from malloc, or from
 * posix_memalign (aligned to a page, or to a transparent huge page for a
 * block that holds one) where the C library's own malloc, glibc's or musl's,
 * is in use and would hand out a block of 128 KiB or more in a fresh mapping
 * of its own. Under any other allocator the block is malloc's. If the aligned
 * block cannot be had, the load keeps malloc's. A program that replaces malloc
 * must replace free and posix_memalign with it.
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
 *
 * Both functions retry calls a signal interrupts, the open included, and are
 * cancellation points (in open, read and write): a thread cancelled inside
 * either leaves no descriptor open and no block allocated.
 */
ZV_API int zv_undumpdata(const char *filename, void **buf, size_t *size) ZV_NONNULL((1, 2, 3));

/* zv_replacedata flag: make the new contents durable before returning. */
#define ZV_SYNC 1u

/*
 * Replace the whole contents of filename with the first size bytes of buf,
 * atomically: a reader, or the file system after a crash, sees the whole old
 * file or the whole new one (or, if there was none, no file), never a mix.
 *
 * The bytes go to a new file in the same directory (unnamed with O_TMPFILE
 * where available, else a hidden ".NAME.zv-XXXXXX" created exclusively with
 * mode 0600), which is renamed over filename. Symbolic links are followed:
 * the file they name is replaced and the links stay. An existing file's mode
 * is kept, and its owner and group where the process may set them; a new
 * file gets 0640 less the umask. Not kept: other hard links to the old file
 * (they keep naming the old contents), ACLs and extended attributes.
 * With ZV_SYNC the new file is synced before the rename and the directory
 * after it; without, nothing is synced. buf may be null when size is 0.
 *
 * Returns 0, or a positive errno value: EINVAL for an unknown flag or a path
 * naming a FIFO, socket or device, EISDIR for a directory, ELOOP for a loop
 * of links, else the errno of the failing call. On failure filename is
 * unchanged and no temporary file remains, except when only the directory's
 * sync failed: the new contents are then in place but maybe not durable.
 * Thread-safe; concurrent replaces of one path never share a temporary name,
 * and the last rename wins. Not a cancellation point: a cancel that arrives
 * during the call takes effect after it returns.
 */
ZV_API int zv_replacedata(const char *filename, const void *buf, size_t size, unsigned flags)
    ZV_NONNULL((1));

#ifdef __cplusplus
}
#endif

#endif
