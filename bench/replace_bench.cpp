// SPDX-License-Identifier: MIT
// Replacing an existing file, by zv_replacedata (durable, with ZV_NOSYNC
// over a file with and without an access ACL, and with ZV_LAZY) and,
// side by side, by an in-place zv_dumpdata, a temporary file and rename
// written by hand, and GLib's g_file_set_contents where GLib is found.
//
// zv_replace_bench [benchmark flags] [--dir=PATH]
// The files live in a fresh folder under PATH (default /var/tmp: a rename
// costs most on a real disk's file system), removed at the end.

#include <zv.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef ZV_BENCH_GLIB
#include <glib.h>
#endif

namespace {

const int64_t sizes[] = {4 << 10, 64 << 20};
constexpr size_t max_size = size_t{64} << 20;

std::string dir;
char *payload;

// Each method replaces path with n bytes of payload and returns false on a
// failure.
using Replace = bool (*)(const char *path, size_t n);

bool replace_zv(const char *path, size_t n)
{
	return zv_replacedata(path, payload, n, 0) == 0;
}

bool replace_zv_nosync(const char *path, size_t n)
{
	return zv_replacedata(path, payload, n, ZV_NOSYNC) == 0;
}

bool replace_zv_lazy(const char *path, size_t n)
{
	return zv_replacedata(path, payload, n, ZV_LAZY) == 0;
}

bool dump_zv(const char *path, size_t n)
{
	zv_dumpdata(path, payload, n);
	return true;
}

bool write_all(int fd, size_t n)
{
	for (size_t done = 0; done < n;) {
		ssize_t r = write(fd, payload + done, n - done);
		if (r < 0)
			return false;
		done += static_cast<size_t>(r);
	}
	return true;
}

// The shortest correct replace a program would write for itself: an
// unnamed file in the directory, linked in under a fixed name and renamed
// over the target; made durable, the file is synced once it has its name,
// and the directory after the rename. No mode or owner is carried over.
bool by_hand(const char *path, size_t n, bool durable)
{
	int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640);
	if (fd < 0)
		return false;
	std::string tmp = dir + "/.tmp";
	char proc[32];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	bool ok = write_all(fd, n) &&
	          linkat(AT_FDCWD, proc, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
	          (!durable || fsync(fd) == 0) && rename(tmp.c_str(), path) == 0;
	close(fd);
	if (ok && durable) {
		int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ok = d >= 0 && fsync(d) == 0;
		if (d >= 0)
			close(d);
	}
	return ok;
}

bool by_hand_plain(const char *path, size_t n)
{
	return by_hand(path, n, false);
}

bool by_hand_sync(const char *path, size_t n)
{
	return by_hand(path, n, true);
}

#ifdef ZV_BENCH_GLIB
// g_file_set_contents syncs the new file when one existed before it (GLib
// 2.74, Debian 12's, the directory too): it belongs with the synced replaces.
bool glib_default(const char *path, size_t n)
{
	return g_file_set_contents(path, payload, static_cast<gssize>(n), nullptr);
}

#endif

// A minimal access ACL with one named user: user::rw-, user:1000:rw-,
// group::r--, mask::rw-, other::---.
bool give_acl(const std::string &path)
{
	static const unsigned char acl[] = {2,    0, 0, 0,                         //
	                                    1,    0, 6, 0, 0xff, 0xff, 0xff, 0xff, //
	                                    2,    0, 6, 0, 0xe8, 3,    0,    0,    //
	                                    4,    0, 4, 0, 0xff, 0xff, 0xff, 0xff, //
	                                    0x10, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, //
	                                    0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
	return setxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
}

template <Replace replace, bool acl = false>
void bm(benchmark::State &state)
{
	auto n = static_cast<size_t>(state.range(0));
	std::string path = dir + "/f_" + std::to_string(n) + (acl ? "_acl" : "");
	if (!replace(path.c_str(), n) || (acl && !give_acl(path))) {
		state.SkipWithError("the replace failed");
		return;
	}
	for (auto _ : state) {
		if (!replace(path.c_str(), n)) {
			state.SkipWithError("the replace failed");
			return;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
	unlink(path.c_str());
}

struct Method {
	const char *name;
	void (*run)(benchmark::State &);
};

const Method methods[] = {
    {"replace/dumpdata", bm<dump_zv>},
    {"replace/zv_nosync", bm<replace_zv_nosync>},
    {"replace/zv_nosync_acl", bm<replace_zv_nosync, true>},
    {"replace/zv_lazy", bm<replace_zv_lazy>},
    {"replace/by_hand", bm<by_hand_plain>},
    {"replace/zv", bm<replace_zv>},
    {"replace/by_hand_sync", bm<by_hand_sync>},
#ifdef ZV_BENCH_GLIB
    {"replace/glib", bm<glib_default>},
#endif
};

void remove_files()
{
	nftw(
	    dir.c_str(),
	    [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
	    FTW_DEPTH | FTW_PHYS);
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	const char *base = "/var/tmp";
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--dir=", 6) == 0) {
			base = argv[i] + 6;
			continue;
		}
		fprintf(stderr, "zv_replace_bench: unknown argument %s\n", argv[i]);
		return 2;
	}
	dir = std::string(base) + "/zv_replace_bench.XXXXXX";
	payload = static_cast<char *>(malloc(max_size));
	if (!payload || !mkdtemp(&dir[0])) {
		fprintf(stderr, "zv_replace_bench: cannot set up under %s: %s\n", base,
		        strerror(errno));
		return 1;
	}
	for (size_t i = 0; i < max_size; i++)
		payload[i] = static_cast<char>(i * 131 + (i >> 12));
	for (int64_t s : sizes)
		for (const Method &m : methods)
			benchmark::RegisterBenchmark(m.name, m.run)->Arg(s)->UseRealTime();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	remove_files();
	free(payload);
	return 0;
}
