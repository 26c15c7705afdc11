/* SPDX-License-Identifier: MIT */
// What file systems refused a replace, remembered for each mount through the
// process's life, so that the next save there does not ask again.
#pragma once

#include <cstdint>

namespace zv {

// What a replace may do without: the unnamed file (O_TMPFILE), and the
// access ACL's read and removal.
constexpr unsigned refused_tmpfile = 1, refused_acl = 2;

// The mount a directory is on, looked up at most once for each directory.
struct Mount {
	uint64_t id = 0; // its unique ID, 0 where unknown
	bool asked = false;
};

// What the mount of dirfd refused; 0, asking the kernel nothing, while the
// process has remembered no refusal.
unsigned refused(int dirfd, Mount *m);
// Remembers that the mount of dirfd refused what; errno is left as it was.
void refuse(int dirfd, Mount *m, unsigned what);
// Forgets what m refused, so that the next save tries it again.
void forget(const Mount &m, unsigned what);

} // namespace zv
