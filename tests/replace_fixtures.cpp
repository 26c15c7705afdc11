// SPDX-License-Identifier: MIT
#include "replace_fixtures.h"
#include "fixtures.h"
#include "xattr_at.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fixtures {

// Gives the replace tests their view of the file system: directory listings, modes and ACLs to
// compare after a call, and files whose content shows which version was written. The route probes
// try the real operation in the directory they are given, as its file system decides the answer,
// and remove what they made. Failures come back as empty, false or -1, or as a non-fatal gtest
// expectation, so a caller goes on running after them.
std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return names;
	while (struct dirent *e = readdir(d)) {
		std::string n = e->d_name;
		if (n != "." && n != "..")
			names.push_back(n);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

// For base "f" the head is ".f.zv-", 6 characters, so a match such as ".f.zv-a1B2c3" has exactly
// 12. The size test comes first and keeps the iterator arithmetic below within name.
bool temp_name_of(const std::string &base, const std::string &name)
{
	std::string head = "." + base + ".zv-";
	if (name.size() != head.size() + 6 || name.compare(0, head.size(), head) != 0)
		return false;
	// isalnum is undefined for negative values, which a plain char may hold, hence the cast.
	return std::all_of(name.begin() + static_cast<long>(head.size()), name.end(),
	                   [](char c) { return isalnum(static_cast<unsigned char>(c)); });
}

mode_t mode_of(const std::string &path)
{
	// Zeroed, so that a failed stat yields mode 0 after the expectation reports it.
	struct stat sb = {};
	EXPECT_EQ(stat(path.c_str(), &sb), 0) << path;
	return sb.st_mode & 07777;
}

bool tmpfile_opens(const std::string &dir)
{
#ifdef O_TMPFILE
	int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	close(fd);
	return true;
#else
	(void)dir;
	return false;
#endif
}

// Whether link(fd, name) names an unnamed file in dir.
static bool links(const std::string &dir, bool through_proc)
{
#ifdef O_TMPFILE
	int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	std::string name = dir + "/.zv-link-probe";
	std::string proc = "/proc/thread-self/fd/" + std::to_string(fd);
	// The /proc entry is a symbolic link, so without AT_SYMLINK_FOLLOW linkat would try to link
	// that entry itself and not the open file.
	int r = through_proc
	            ? linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW)
	            : linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
	close(fd);
	if (r == 0)
		unlink(name.c_str());
	return r == 0;
#else
	(void)dir;
	(void)through_proc;
	return false;
#endif
}

bool proc_links(const std::string &dir)
{
	return links(dir, true);
}

bool empty_path_links(const std::string &dir)
{
	return links(dir, false);
}

// Either way of naming the file is enough; the second is probed only where the first fails.
bool unnamed_temporaries(const std::string &dir)
{
	return proc_links(dir) || empty_path_links(dir);
}

bool linux_at_least(unsigned major, unsigned minor)
{
	struct utsname u = {};
	unsigned has_major = 0, has_minor = 0;
	if (uname(&u) != 0 || strcmp(u.sysname, "Linux") != 0 ||
	    sscanf(u.release, "%u.%u", &has_major, &has_minor) != 2)
		return false;
	// The minor number counts only when the majors are equal: 7.0 passes for 6.13, while 6.9 does
	// not.
	return has_major > major || (has_major == major && has_minor >= minor);
}

bool kernel_reads_acl_by_name()
{
	return zv::getxattrat_call >= 0 && linux_at_least(6, 13);
}

bool acl_read_by_name()
{
	zv::XattrArgs args = {};
	// An error other than ENOSYS, such as ENODATA for a root directory without an ACL, still shows
	// that the call exists. errno is read only after the call has failed.
	return zv::getxattrat_call >= 0 &&
	       (syscall(zv::getxattrat_call, AT_FDCWD, "/", 0, "system.posix_acl_access", &args,
	                sizeof args) >= 0 ||
	        errno != ENOSYS);
}

bool unique_mount_ids(const std::string &path)
{
#ifdef SYS_statx
	constexpr unsigned mnt_id_unique = 0x4000;
	// Room for the 256 bytes of struct statx, as 64-bit words. The mask is the first four bytes,
	// and word 18, at byte 144, is the mount ID.
	uint64_t stx[32] = {};
	uint32_t mask = 0;
	if (syscall(SYS_statx, AT_FDCWD, path.c_str(), 0, mnt_id_unique, stx) != 0)
		return false;
	memcpy(&mask, stx, sizeof mask);
	// A kernel that doesn't know the requested bit leaves it clear in the returned mask.
	return (mask & mnt_id_unique) != 0 && stx[18] != 0;
#else
	(void)path;
	return false;
#endif
}

// Call it once per directory: a second call finds the names taken, and its expectations fail.
std::vector<Refusal> refused_names(const std::string &dir)
{
	EXPECT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
	EXPECT_EQ(symlink("d", (dir + "/to_d").c_str()), 0);
	EXPECT_EQ(symlink("loop2", (dir + "/loop1").c_str()), 0);
	EXPECT_EQ(symlink("loop1", (dir + "/loop2").c_str()), 0);
	EXPECT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
	return {
	    {dir + "/d", 0, EISDIR},         {dir + "/to_d", 0, EISDIR},
	    {dir + "/loop1", 0, ELOOP},      {dir + "/fifo", 0, EINVAL},
	    {dir + "/missing/f", 0, ENOENT}, {dir + "/missing/f", 2, ENOENT}, // ZV_NOSYNC
	    {dir + "/f/f", 0, ENOTDIR},      {"", 0, ENOENT},
	};
}

std::string acl_with_group(unsigned char group)
{
	const unsigned char raw[] = {
	    2, 0,    0,    0,    1,    0,    6,    0,     0xff, 0xff, 0xff, 0xff, 2,    0,    6,
	    0, 0xe8, 3,    0,    0,    4,    0,    group, 0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,
	    6, 0,    0xff, 0xff, 0xff, 0xff, 0x20, 0,     0,    0,    0xff, 0xff, 0xff, 0xff};
	// The length is passed because the array holds zero bytes, at which a plain C string would
	// end.
	return std::string(reinterpret_cast<const char *>(raw), sizeof raw);
}

std::string acl_of(const std::string &path)
{
	char buf[512];
	ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
	// Any failure reads as no ACL, including ERANGE for one longer than buf.
	return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string under_default_acl(const std::string &dir, const std::string &path,
                              const std::string &bytes)
{
	const std::string def = acl_with_group(4);
	if (setxattr(dir.c_str(), "system.posix_acl_default", def.data(), def.size(), 0) != 0)
		return std::string("no ACLs here: ") + strerror(errno);
	// A default ACL is inherited only at creation, so it must be set before this write, and path
	// must not exist yet. It stays on dir, where files created later inherit it too.
	write_file(path, bytes);
	if (removexattr(path.c_str(), "system.posix_acl_access") != 0)
		return std::string("the access ACL stays: ") + strerror(errno);
	return "";
}

// 251 versions, bytes 1 to 251, from 1 KiB to about 26 KiB long.
constexpr unsigned versions = 251;

// Byte 1 gives 1125 and byte 251 gives 26375. Neighbouring versions differ by 101 bytes, so a file
// cut short or overwritten without truncation shows by its size.
static size_t length_of(unsigned char byte)
{
	return 1024 + size_t{byte} * 101;
}

std::string version(unsigned v)
{
	// The remainder keeps the byte within 1 to 251, never zero; version(251) equals version(0).
	auto byte = static_cast<unsigned char>(v % versions + 1);
	return std::string(length_of(byte), static_cast<char>(byte));
}

int version_of(const std::string &bytes)
{
	if (bytes.empty())
		return -1;
	auto byte = static_cast<unsigned char>(bytes[0]);
	// A first byte of 3 demands 1024 + 303 = 1327 bytes, all of them 3, and gives version 2. A mix
	// of two versions fails on the length or on the first differing byte.
	if (byte == 0 || byte > versions || bytes.size() != length_of(byte) ||
	    bytes.find_first_not_of(bytes[0]) != std::string::npos)
		return -1;
	return byte - 1;
}

} // namespace fixtures
