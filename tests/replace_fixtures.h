/* SPDX-License-Identifier: MIT */
// What the replace tests check after each call: the bytes and mode of a
// file, the names in its directory, and the versions a writer cycles through.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace fixtures {

// The names in dir, sorted, without "." and "..".
std::vector<std::string> entries(const std::string &dir);
// True if name is a temporary name that a replace of base may leave:
// ".BASE.zv-" and six letters or digits.
bool temp_name_of(const std::string &base, const std::string &name);
mode_t mode_of(const std::string &path);
// Whether dir takes an unnamed temporary file: the headers name O_TMPFILE
// and the file system takes it.
bool tmpfile_opens(const std::string &dir);
// Whether such a file can be given a name in dir through /proc's link to its
// descriptor, or through AT_EMPTY_PATH (unprivileged only from Linux 6.10).
bool proc_links(const std::string &dir);
bool empty_path_links(const std::string &dir);
// Whether a replace in dir takes the unnamed route: the file opens and can
// be named. Otherwise the temporary file is named from its creation on, so
// a process killed during a replace may leave it behind partly written.
bool unnamed_temporaries(const std::string &dir);
// Whether the replace reads an old file's ACL by its name, opening nothing:
// the kernel has getxattrat (Linux 6.13 on) and the library knows its number.
bool acl_read_by_name();
// Whether the running kernel is Linux major.minor or later.
bool linux_at_least(unsigned major, unsigned minor);
// Whether the running kernel is Linux 6.13 or later, which has getxattrat,
// whatever a checker running this process (valgrind) lets it call.
bool kernel_reads_acl_by_name();

// Whether the kernel gives path's mount a unique ID (Linux 6.8 on), by which
// alone a replace remembers what a file system refused.
bool unique_mount_ids(const std::string &path);

// An access ACL (user::rw-, user:1000:rw-, group::GROUP, mask::rw-,
// other::---) as the kernel stores it, and path's, empty where it has none.
std::string acl_with_group(unsigned char group);
std::string acl_of(const std::string &path);
// Gives dir the default ACL acl_with_group(4) and writes bytes to path in
// it, a file left without the access ACL that gives it: empty, or why not.
std::string under_default_acl(const std::string &dir, const std::string &path,
                              const std::string &bytes);

// A path a replace refuses, with the flags tried and the errno it gives.
struct Refusal {
	std::string path;
	unsigned flags;
	int err;
};
// Makes beside dir's file f (which must be there) the names a replace
// refuses: a directory d, a link to_d to it, links loop1 and loop2 to each
// other, a FIFO; returns them and the paths through f or a missing
// directory, each with its errno.
std::vector<Refusal> refused_names(const std::string &dir);

// Version v of a file: one byte of its own repeated, at a length of its own.
std::string version(unsigned v);
// The version bytes holds, or -1 if they are not one whole version.
int version_of(const std::string &bytes);

} // namespace fixtures
