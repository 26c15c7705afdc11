/* SPDX-License-Identifier: MIT */
/* libzv: move a block of bytes between memory and a named file. */
/* Every function but zv_dumpdata, zv_replacefd and zv_replaceabort returns
 * 0, or a positive errno value, which on failure it also stores in errno (for
 * perror and callers that read errno); after a success errno holds nothing of
 * use. zv_dumpdata reports nothing, zv_replacefd returns the handle's
 * descriptor and zv_replaceabort keeps errno. */
#ifndef ZV_H
#define ZV_H

#include <stddef.h>
#include <stdint.h> /* SIZE_MAX, zv_undumpfd's "no limit" */
#include <sys/types.h>

#define ZV_VERSION_MAJOR 0
#define ZV_VERSION_MINOR 4
#define ZV_VERSION_PATCH 0
#define ZV_VERSION "0.4.0"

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
 * Load the whole of filename into one block. A regular file with a size is
 * read into one block of that size (below); anything else, a FIFO, a
 * character or block device, /dev/fd/N of a pipe, or a regular file or
 * directory that reports a size of 0 as /proc's do, is read to its end as
 * zv_undumpfd(fd, buf, size, SIZE_MAX) reads it, with no limit: a device
 * that never ends (/dev/zero) is read until memory runs out. Opening a FIFO
 * waits for a writer. An empty file yields a block of its own all the same,
 * at most 1 byte long.
 *
 * The block of a regular file comes from malloc, or from
 * posix_memalign (aligned to a page, or to a transparent huge page for a
 * block that holds one) where the C library's own malloc, glibc's or musl's,
 * is in use and would hand out a block of 128 KiB or more in a fresh mapping
 * of its own. Under any other allocator the block is malloc's. If the aligned
 * block cannot be had, the load keeps malloc's. A program that replaces malloc
 * must replace free and posix_memalign with it.
 *
 * Returns 0 on success, with *buf holding a block of exactly the bytes
 * loaded (no terminator added; the caller releases it with free) and *size
 * their count. For a regular file with a size, that is the size fstat
 * reports for the open file, which one read fills; on the kernel's pseudo
 * file systems (sysfs, /proc, debugfs, tracefs, configfs, securityfs,
 * cgroup), where a file may report more than it holds (a sysfs attribute
 * reports a page), what that one read gives.
 *
 * On failure returns a positive errno value, leaves *buf null, and holds
 * nothing open or allocated:
 *   errno of open or fstat   the file cannot be opened or examined; ENXIO
 *                            for /dev/fd/N of a socket (Linux)
 *   EOVERFLOW                its size does not fit in size_t
 *   ENOMEM                   the block cannot be allocated
 *   errno of the read        reading failed (EISDIR for a directory)
 *   EINVAL                   fewer bytes arrived than the size reported,
 *                            on no pseudo file system: the file shrank
 * *size is unchanged, except where the read of a regular file or directory
 * with a size failed (the last two): it then holds that size.
 * *buf is set to null first; a pointer already there is not freed.
 * Thread-safe; a load that races a save of the same path may see the file
 * empty or partly written, or zeros where the save cut it short.
 *
 * Both functions open with O_NOCTTY: a terminal they name never becomes the
 * caller's controlling terminal. Both retry calls a signal interrupts, the
 * open included, and are cancellation points (in open, read and write): a
 * thread cancelled inside either leaves no descriptor open and no block
 * allocated.
 */
ZV_API int zv_undumpdata(const char *filename, void **buf, size_t *size) ZV_NONNULL((1, 2, 3));

/*
 * Load what the open descriptor fd holds from its position to end of file
 * into one block, as zv_undumpdata hands one over: pipes, FIFOs, sockets,
 * terminals and pseudo-files (/proc, sysfs) included. limit is the most bytes
 * accepted; SIZE_MAX ((size_t)-1) for none.
 *
 * A regular file with a non-zero size is read into one block of the size
 * left past the position, allocated as zv_undumpdata allocates, then one more
 * read confirms its end; a file that grew meanwhile is read on. Anything else
 * is read into a block that starts at 4 KiB (or limit) and doubles (moved into
 * a block allocated as zv_undumpdata's), then is shrunk once to the bytes
 * read (realloc): less than three times the input while reading, no waste
 * beyond the allocator's rounding once handed over.
 *
 * Returns 0 on success, with *buf the block (the caller releases it with
 * free) and *size its length. On failure returns a positive errno value,
 * leaves *buf null and *size unchanged, and holds nothing allocated:
 *   errno of fstat or read   such as EBADF, EISDIR, EIO
 *   EAGAIN                   fd is non-blocking and ran dry before its end
 *   EFBIG                    the input is longer than limit; a regular file
 *                            whose remaining size says so is refused unread
 *   EOVERFLOW                a regular file's remaining size exceeds size_t
 *   ENOMEM                   the block cannot be allocated or grown
 * What was read before a failure is consumed and dropped (up to 4 KiB past
 * limit for EFBIG). fd is never closed, and moves only by what was read.
 * *buf is set to null first; a pointer already there is not freed.
 * Interrupted reads are retried; a cancellation point (in read): a thread
 * cancelled inside leaves no block allocated, and fd open.
 */
ZV_API int zv_undumpfd(int fd, void **buf, size_t *size, size_t limit) ZV_NONNULL((2, 3));

/* zv_replacedata and zv_replaceopen flag: sync nothing. (1u is left unused
 * on purpose.) */
#define ZV_NOSYNC 2u
/* zv_replaceopen flag: the commit fails with EEXIST where a file exists. */
#define ZV_EXCL 4u
/* zv_replacedata and zv_replaceopen flag (since 0.4): where no rename can
 * replace the name (a FIFO or device; a link in /proc, /dev/stdout; a
 * regular file the caller may write in a directory it may not, or of
 * another user in a sticky directory not the caller's), write the
 * file it names, opened write-only (a regular file truncated): nothing
 * atomic, and an abort undoes nothing. Not with ZV_EXCL (EINVAL). */
#define ZV_INPLACE 8u

/* zv_replacedata and zv_replaceopen flag (since 0.4): ZV_NOSYNC without the
 * write-out, so that no call waits for the disk. */
#define ZV_LAZY 16u

/*
 * What a replace promises of the file at the name, by flags, during the
 * call and after it ("old or new": either whole; once the call has returned
 * 0, a reader sees the new):
 *   flags      a reader     a killed process   a power cut
 *   0          old or new   old or new         old or new; new once returned
 *   ZV_NOSYNC  old or new   old or new         old or new, or the new name
 *                                              empty (xfs, btrfs) or all
 *                                              zeros (ext4); never short
 *   ZV_LAZY    old or new   old or new         old or new, or the new name
 *                                              short, empty or zeros
 * A killed process may also leave a temporary name behind. Where
 * ZV_INPLACE writes the file in place, none of this holds.
 */

/*
 * Replace the whole contents of filename with the first size bytes of buf,
 * atomically: a reader sees the whole old file or the whole new one (or, if
 * there was none, no file), never a mix. By default the call is durable: the
 * new file is synced before it is named (on btrfs, which drops the data of
 * a file synced unnamed, once named), then renamed over filename, then the
 * directory is synced; once it returns 0 the new contents survive a
 * power cut, and a cut before leaves the old file or the new one, whole.
 * ZV_NOSYNC syncs nothing: atomic for readers and against the process being
 * killed, but a power cut can leave the new name without its data: an
 * empty file (xfs, btrfs) or one of zeros (ext4). The data is written out
 * before the file is named, with no cache flush, so that a cut leaves no
 * short file (none in 48 recorded saves on each of ext4, xfs and btrfs).
 * ZV_LAZY (implying ZV_NOSYNC) skips that write-out too: still atomic for
 * readers and a killed process, but a cut may leave the new name short or
 * empty, as any unsynced save may.
 *
 * The target's directory is opened once and every later step acts inside
 * it. Links in the last component are followed, each from the directory it
 * lies in, at most 40; the file they name is replaced and the links stay.
 * Refused: a link or an existing regular file in a sticky directory that
 * anyone may write, unless it belongs to the caller or the directory's owner
 * (EACCES, as the kernel's protected_symlinks and protected_regular); a link
 * in /proc such as /proc/self/fd/N (ELOOP).
 * The bytes go to an unnamed O_TMPFILE file, linked in as ".NAME.zv-XXXXXX"
 * just before the rename; where it cannot be linked (no /proc, an old
 * kernel) or made, to a file created under that name exclusively. Kept,
 * read from the old file (by name, or from one open of it): mode, owner and
 * group where the process may set them, the access ACL (Linux). Access never
 * widens: a group that cannot be kept (EPERM, or EINVAL in a user namespace)
 * gets no rights; where the ACL cannot be set, the group bits are what it
 * granted the group; where it cannot be read, none; where the old file had
 * none, the new one has none, whatever the directory's default ACL. A
 * read-only target is replaced. A new file gets 0640 less the umask, and the
 * directory's default ACL. Not kept: other hard links, other extended
 * attributes, inode number and times.
 *
 * Returns 0, or a positive errno value (left in errno too): EINVAL for an
 * unknown flag (ZV_EXCL, which only zv_replaceopen takes, and the ZV_SYNC
 * of earlier builds included) or, without ZV_INPLACE, a path naming a FIFO,
 * socket or device (with it: ENXIO for a socket),
 * EISDIR for a directory, ELOOP for more than 40 links or a link in /proc,
 * EACCES for a protected link or file, EAGAIN for a name swapped for another
 * file, or a file whose access changed, each time it was looked at, EBUSY
 * for a target a mount sits on, else the errno of the failing call. Calls a
 * signal interrupts are retried, but the new file's close, checked before
 * the rename (NFS and FUSE may report a write's failure only there):
 * interrupted, it fails the call with EINTR. On
 * failure filename is unchanged and no temporary name remains, except when
 * only the directory's sync failed (the new contents are then in place, maybe
 * not durable). A process killed during the call can leave a temporary name
 * between link and rename, and on the named route while it writes: of 200
 * random kills of a loop of 64 KiB saves, 1 to 8 left one on ext4 and xfs,
 * about half on btrfs, where the file's sync falls there; with ZV_NOSYNC,
 * 4 to 27 (zv_replacedata(3)).
 * As for zv_dumpdata, a write past RLIMIT_FSIZE raises SIGXFSZ (ignore or
 * block it to get EFBIG); SIGPIPE cannot arise but with ZV_INPLACE, as only
 * regular files are written. buf may be null when size is 0. Thread-safe;
 * concurrent replaces of one path never share a temporary name, and the
 * last rename wins. Not a
 * cancellation point: a cancel that arrives during the call takes effect
 * after it returns.
 */
ZV_API int zv_replacedata(const char *filename, const void *buf, size_t size, unsigned flags)
    ZV_NONNULL((1));

/*
 * Write all size bytes of buf to the open descriptor fd at its position (at
 * its end where fd appends, O_APPEND), which then stands past them.
 * Interrupted calls are retried and partial writes continued; no call asks
 * for more than 1 GiB. Where fd is non-blocking and full (EAGAIN), poll
 * waits until it takes more, and the writes go on. fd is never closed. Size
 * 0 writes nothing, yet one write of no bytes still reports a descriptor not
 * open for writing (EBADF); buf may then be null.
 *
 * Returns 0 once every byte is written, or a positive errno value: that of
 * the failing write, such as EBADF, ENOSPC, EPIPE or EFBIG, or of the
 * failing poll (ENOMEM; EINTR is retried), or EIO when two writes in a row
 * move no byte (after one that moves none the next is made, whose error the
 * first may have held back: ENOSPC on a full 9p share). On failure fewer
 * than size bytes were written, the first of buf, and how many is not
 * reported: where fd has a position, it moved by just those. Where the file
 * system takes writes it cannot store (NFS, fuse-overlayfs), 0 does not mean
 * the bytes are stored: fsync or close tells.
 * A pipe or socket whose reader has gone raises SIGPIPE, and a write past
 * RLIMIT_FSIZE SIGXFSZ, either of which ends a process keeping the default
 * action; ignore or block them to get EPIPE and EFBIG. Thread-safe as
 * write(2) is; a cancellation point (in write, and in poll): a cancelled
 * thread has written some first bytes of buf, and fd stays open.
 */
ZV_API int zv_dumpfd(int fd, const void *buf, size_t size);

/* A replace written in pieces (since 0.3): see zv_replaceopen. */
typedef struct zv_replace zv_replace;

/*
 * Begin a replace of filename, as zv_replacedata makes it, whose contents are
 * written in pieces. The name is resolved once, as zv_replacedata resolves it
 * (links, the protected rules, /proc, EISDIR, EINVAL for a FIFO, socket or
 * device), and the new, empty file is opened: unnamed where the system
 * offers it, else under a hidden temporary name. flags: ZV_NOSYNC, ZV_LAZY,
 * ZV_EXCL, ZV_INPLACE, nothing else (EINVAL; ZV_EXCL with ZV_INPLACE too).
 * With ZV_EXCL, as with O_CREAT|O_EXCL, the name is taken as it is, no link
 * followed: anything there (a link, dangling or not, a directory, a FIFO,
 * a device) fails the commit with EEXIST, as a regular file does, and the
 * file is always a new one. mode (less the umask) is used only for a new
 * file, its set-ID and sticky bits given by the commit (set-group-ID as the
 * kernel allows the caller); an existing one keeps its mode, owner, group
 * and access ACL as zv_replacedata keeps them. Until the commit the new
 * file is readable by the caller alone or under its final permission bits.
 *
 * Returns 0 with *r the handle, or an errno value with *r null and nothing
 * held (*r is set to null first). Then write the contents with
 * zv_replacewrite or through zv_replacefd's descriptor, and end with exactly
 * one of zv_replacecommit and zv_replaceabort.
 */
ZV_API int zv_replaceopen(const char *filename, unsigned flags, mode_t mode, zv_replace **r)
    ZV_NONNULL((1, 4));

/*
 * The handle's descriptor: open for reading and writing, close-on-exec, at
 * offset 0 after zv_replaceopen (written in place: the named file's, open
 * write-only). Write, pwrite, ftruncate, mmap, sendfile, copy_file_range,
 * splice into it or fdopen(fcntl(fd, F_DUPFD_CLOEXEC, 0)) as needed; never
 * close it. It is closed by the commit or abort.
 */
ZV_API int zv_replacefd(const zv_replace *r) ZV_NONNULL((1));

/*
 * Write all size bytes of buf at the descriptor's offset: interrupted calls
 * are retried, partial writes continued, no call asks for over 1 GiB.
 * Returns 0 or an errno value: EPERM in a process other than the one that
 * opened r (the child of a fork), which writes nothing. A failure is
 * remembered: later writes return it without writing, and the commit
 * reports it, keeping the old file.
 */
ZV_API int zv_replacewrite(zv_replace *r, const void *buf, size_t size) ZV_NONNULL((1));

/*
 * Make the new file the contents of the name, as zv_replacedata does: durable
 * unless ZV_NOSYNC or ZV_LAZY (synced, named, closed, renamed, the directory
 * synced).
 * With ZV_EXCL it fails with EEXIST, leaving it alone, where anything (a
 * file of any kind, a link) is at the name at the commit (found before any
 * sync where it is there from the start): the rename replaces nothing (a
 * link where the file system has no such rename). Returns 0 or an errno
 * value: a remembered write failure, EPERM in a process other than the one that opened r (the
 * child of a fork), else as zv_replacedata. Whatever it returns it closes the
 * descriptor and frees r; on failure the name is unchanged and no temporary
 * name remains (except, as for zv_replacedata, when only the directory's sync
 * failed).
 */
ZV_API int zv_replacecommit(zv_replace *r) ZV_NONNULL((1));

/*
 * Commit the n saves r[0..n-1] together, each keeping its flags' promise,
 * with as few cache flushes as the file systems allow. First every save is
 * checked and every file settled (durable ones synced); a failure there
 * moves no name. Then the names move in r's order: a failure publishes those
 * before it only. Then each directory that received a durable save is synced
 * once. A durable save's name holds its old or its new contents whole at
 * any moment, but the group is not published all-or-nothing. err, unless
 * null, receives each save's result: 0, its own failure (EINVAL for a null
 * handle, a handle or a name given twice, else as zv_replacecommit), or
 * ECANCELED where it was aborted for another's. A save in place (ZV_INPLACE)
 * moves no name: it is synced and closed in the first pass. Returns 0 or the
 * first save's own failure. Frees every handle, whatever it returns; n 0
 * returns 0.
 */
ZV_API int zv_replacecommitv(zv_replace *const *r, size_t n, int *err);

/*
 * Discard the new file: no name is left, the descriptor is closed and r
 * freed. r may be null. errno is kept. In the child of a fork, closes the
 * child's copy only, leaving the file to the parent's handle.
 */
ZV_API void zv_replaceabort(zv_replace *r);

/*
 * One handle is used by one thread at a time; handles on one path in
 * different threads are independent (each commit is whole, the last wins).
 * None of the family is a cancellation point: each call runs whole, and a
 * cancel acts at the caller's next cancellation point, with the handle still
 * valid: a cleanup handler calls zv_replaceabort. On failure every function
 * also sets errno to the value it returns.
 */

#ifdef __cplusplus
}
#endif

#endif
