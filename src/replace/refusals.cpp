// SPDX-License-Identifier: MIT
// What each mount refused a replace, remembered for the process's life
// (refusals.h). Calls nothing of the replace.
#include "refusals.h"

#include "fs_magic.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#ifdef __linux__
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace zv {

#if defined(__linux__) && defined(SYS_statx) && defined(AT_EMPTY_PATH)
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Refusals are kept by the mount's unique ID (Linux 6.8 on), which no other
// mount takes while the system runs; a device number or a file system ID
// may pass to the next mount after an unmount, and a refusal taken for
// another file system's could skip an ACL that is there. The statx flag
// that asks for the ID, the word of struct statx that holds it, and the
// flag that spares a network file system a round trip.
constexpr unsigned statx_mnt_id_unique = 0x4000;
constexpr int statx_dont_sync = 0x4000;
constexpr size_t statx_words = 32, mnt_id_word = 18;

// A slot holds a mount's ID above what it refused, 0 when empty; each is
// written whole, so no reader sees one mount's ID with another's refusals.
// Once all are taken the oldest make way: a refusal forgotten costs only
// its failed call again. acl_varies records an ACL refusal that skips
// nothing, so that the file system's type is asked once.
constexpr unsigned acl_varies = 4, what_bits = 3;
constexpr size_t slots = 16;
std::atomic<uint64_t> table[slots];
std::atomic<unsigned> next_slot{0};
// Set once a refusal is remembered: until then a save asks for no mount.
std::atomic<bool> remembered{false};
// Set where the kernel gives no unique mount ID: nothing is remembered.
std::atomic<bool> no_ids{false};

uint64_t mount_id(int dirfd, Mount *m)
{
	if (m->asked || no_ids.load(relaxed))
		return m->id;
	m->asked = true;
	uint64_t stx[statx_words] = {};
	if (syscall(SYS_statx, dirfd, "", AT_EMPTY_PATH | statx_dont_sync, statx_mnt_id_unique,
	            stx) < 0) {
		if (errno == ENOSYS)
			no_ids.store(true, relaxed);
		return 0;
	}
	uint32_t mask = 0;
	memcpy(&mask, stx, sizeof mask);
	uint64_t id = stx[mnt_id_word];
	// A checker or an emulator may pass the flag on without the ID.
	if (!(mask & statx_mnt_id_unique) || id == 0) {
		no_ids.store(true, relaxed);
		return 0;
	}
	if (id >> (64 - what_bits) == 0)
		m->id = id;
	return m->id;
}

unsigned held(uint64_t id)
{
	unsigned what = 0;
	for (auto &slot : table) {
		uint64_t v = slot.load(relaxed);
		if (v >> what_bits == id)
			what |= static_cast<unsigned>(v) & ((1U << what_bits) - 1);
	}
	return what;
}

void add(uint64_t id, unsigned what)
{
	for (auto &slot : table)
		for (uint64_t v = slot.load(relaxed); v >> what_bits == id;)
			if (slot.compare_exchange_weak(v, v | what, relaxed))
				return;
	table[next_slot.fetch_add(1, relaxed) % slots].store(id << what_bits | what, relaxed);
}

// The file systems whose every file refuses an ACL, whatever their mount
// options: only there does a refusal skip the ACL's read and removal. On
// FUSE, 9p or NFS one file's refusal may not hold for the next (a server
// passing on files of several file systems), and a save that left the new
// file a directory's default ACL, or skipped the old file's, would widen
// access.
bool every_file_refuses_acl(int dirfd)
{
	int64_t type = fs_magic(dirfd);
	return type == MSDOS_SUPER_MAGIC || type == EXFAT_SUPER_MAGIC || type == RAMFS_MAGIC;
}

} // namespace

unsigned refused(int dirfd, Mount *m)
{
	if (!remembered.load(relaxed))
		return 0;
	uint64_t id = mount_id(dirfd, m);
	return id ? held(id) & (refused_tmpfile | refused_acl) : 0;
}

void refuse(int dirfd, Mount *m, unsigned what)
{
	int err = errno;
	uint64_t id = mount_id(dirfd, m);
	if (id && (what & refused_acl)) {
		what &= ~refused_acl;
		if (!(held(id) & (refused_acl | acl_varies)))
			what |= every_file_refuses_acl(dirfd) ? refused_acl : acl_varies;
	}
	if (id && what) {
		add(id, what);
		remembered.store(true, relaxed);
	}
	errno = err;
}

void forget(const Mount &m, unsigned what)
{
	if (!m.id)
		return;
	for (auto &slot : table)
		for (uint64_t v = slot.load(relaxed); v >> what_bits == m.id && (v & what);)
			if (slot.compare_exchange_weak(v, v & ~uint64_t{what}, relaxed))
				break;
}
#else
// Without a mount's unique ID nothing is remembered.
unsigned refused(int, Mount *)
{
	return 0;
}

void refuse(int, Mount *, unsigned)
{}

void forget(const Mount &, unsigned)
{}
#endif

} // namespace zv
