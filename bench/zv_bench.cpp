// SPDX-License-Identifier: MIT
// Loads and saves of files hot in the page cache, by the library and, side by
// side, by the idioms a program would use instead.
//
// zv_bench [benchmark flags] [--dir=PATH]
// The files live in a fresh folder under PATH (default /dev/shm, so saves do
// not wait on a disk), removed at the end.

#include <zv.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int64_t sizes[] = {0, 4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20, 256 << 20};
constexpr size_t max_size = size_t{256} << 20;

std::string dir;
char *payload; // what the saves write
// Memory already faulted in, for the reference reads: a block from malloc,
// which for large sizes starts a few bytes past a page boundary, and one
// aligned to a page.
char *touched_block;
char *touched_page;

std::string load_path(int64_t size)
{
	return dir + "/load_" + std::to_string(size);
}

std::string save_path(int64_t size)
{
	return dir + "/save_" + std::to_string(size);
}

// Each load returns the count it loaded, after releasing what it allocated.

size_t read_all(int fd, char *p, size_t n)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = read(fd, p + done, n - done);
		if (r <= 0)
			break;
		done += static_cast<size_t>(r);
	}
	return done;
}

size_t load_zv(const char *path)
{
	void *buf;
	size_t size = 0;
	if (zv_undumpdata(path, &buf, &size) != 0)
		return SIZE_MAX;
	benchmark::DoNotOptimize(buf);
	free(buf);
	return size;
}

// Opens path, takes its size from fstat and hands both to fill, which
// returns the count it loaded.
template <typename Fill>
size_t with_file(const char *path, Fill fill)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return SIZE_MAX;
	struct stat sb;
	size_t got = fstat(fd, &sb) == 0 ? fill(fd, static_cast<size_t>(sb.st_size)) : SIZE_MAX;
	close(fd);
	return got;
}

size_t load_by_hand(const char *path)
{
	return with_file(path, [](int fd, size_t n) {
		char *p = static_cast<char *>(malloc(n));
		size_t got = p ? read_all(fd, p, n) : SIZE_MAX;
		benchmark::DoNotOptimize(p);
		free(p);
		return got;
	});
}

template <char **Block>
size_t load_touched(const char *path)
{
	return with_file(path, [](int fd, size_t n) {
		size_t got = n <= max_size ? read_all(fd, *Block, n) : SIZE_MAX;
		benchmark::ClobberMemory();
		return got;
	});
}

size_t load_ifstream_vector(const char *path)
{
	std::ifstream in(path, std::ios::binary | std::ios::ate);
	std::vector<char> v(static_cast<size_t>(in.tellg()));
	in.seekg(0);
	in.read(v.data(), static_cast<std::streamsize>(v.size()));
	benchmark::DoNotOptimize(v.data());
	return static_cast<size_t>(in.gcount());
}

size_t load_ifstream_rdbuf(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	std::string s = out.str();
	benchmark::DoNotOptimize(s.data());
	return s.size();
}

size_t load_fread(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		return SIZE_MAX;
	size_t got = SIZE_MAX;
	long n = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
	rewind(f);
	char *p = n >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(n))) : nullptr;
	if (p)
		got = fread(p, 1, static_cast<size_t>(n), f);
	benchmark::DoNotOptimize(p);
	free(p);
	fclose(f);
	return got;
}

size_t load_mmap_memcpy(const char *path)
{
	return with_file(path, [](int fd, size_t n) {
		void *m = n ? mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
		char *p = static_cast<char *>(malloc(n));
		size_t got = m != MAP_FAILED && p ? n : SIZE_MAX;
		if (got == n && n)
			memcpy(p, m, n);
		benchmark::DoNotOptimize(p);
		free(p);
		if (m && m != MAP_FAILED)
			munmap(m, n);
		return got;
	});
}

void save_zv(const char *path, const char *p, size_t n)
{
	zv_dumpdata(path, p, n);
}

void save_by_hand(const char *path, const char *p, size_t n)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
	if (fd < 0)
		return;
	for (size_t done = 0; done < n;) {
		ssize_t w = write(fd, p + done, n - done);
		if (w < 0)
			break;
		done += static_cast<size_t>(w);
	}
	close(fd);
}

void save_ofstream(const char *path, const char *p, size_t n)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(p, static_cast<std::streamsize>(n));
}

void save_fwrite(const char *path, const char *p, size_t n)
{
	FILE *f = fopen(path, "wb");
	if (!f)
		return;
	fwrite(p, 1, n, f);
	fclose(f);
}

void count_bytes(benchmark::State &st)
{
	st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
	st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

template <size_t (*Load)(const char *)>
void bm_load(benchmark::State &st)
{
	std::string path = load_path(st.range(0));
	for (auto _ : st) {
		if (Load(path.c_str()) != static_cast<size_t>(st.range(0))) {
			st.SkipWithError("short load");
			break;
		}
	}
	count_bytes(st);
}

template <void (*Save)(const char *, const char *, size_t)>
void bm_save(benchmark::State &st)
{
	std::string path = save_path(st.range(0));
	for (auto _ : st)
		Save(path.c_str(), payload, static_cast<size_t>(st.range(0)));
	count_bytes(st);
}

struct Method {
	const char *name;
	void (*run)(benchmark::State &);
};

const Method loads[] = {
    {"load/zv", bm_load<load_zv>},
    {"load/by_hand", bm_load<load_by_hand>},
    {"load/ifstream_vector", bm_load<load_ifstream_vector>},
    {"load/ifstream_rdbuf", bm_load<load_ifstream_rdbuf>},
    {"load/fread", bm_load<load_fread>},
    {"load/mmap_memcpy", bm_load<load_mmap_memcpy>},
    {"load/read_into_touched", bm_load<load_touched<&touched_block>>},
    {"load/read_into_touched_page", bm_load<load_touched<&touched_page>>},
};

const Method saves[] = {
    {"save/zv", bm_save<save_zv>},
    {"save/by_hand", bm_save<save_by_hand>},
    {"save/ofstream", bm_save<save_ofstream>},
    {"save/fwrite", bm_save<save_fwrite>},
};

// Size by size, so that the methods compared run close together in time and
// drift in the machine's load touches them alike.
template <size_t N>
void add(const Method (&methods)[N])
{
	for (int64_t s : sizes)
		for (const Method &m : methods)
			benchmark::RegisterBenchmark(m.name, m.run)->Arg(s)->UseRealTime();
}

void register_all()
{
	add(loads);
	add(saves);
}

bool make_files(const char *base)
{
	dir = std::string(base) + "/zv_bench.XXXXXX";
	if (!mkdtemp(dir.data()))
		return false;
	payload = static_cast<char *>(malloc(max_size));
	touched_block = static_cast<char *>(malloc(max_size));
	touched_page = static_cast<char *>(aligned_alloc(4096, max_size));
	if (!payload || !touched_block || !touched_page)
		return false;
	for (size_t i = 0; i < max_size; i++)
		payload[i] = static_cast<char>(i * 131 + (i >> 12));
	memset(touched_block, 1, max_size);
	memset(touched_page, 1, max_size);
	for (int64_t s : sizes) {
		std::string path = load_path(s);
		zv_dumpdata(path.c_str(), payload, static_cast<size_t>(s));
		if (load_zv(path.c_str()) != static_cast<size_t>(s))
			return false;
	}
	return true;
}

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
	const char *base = "/dev/shm";
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--dir=", 6) == 0) {
			base = argv[i] + 6;
			continue;
		}
		fprintf(stderr, "zv_bench: unknown argument %s\n", argv[i]);
		return 2;
	}
	if (!make_files(base)) {
		fprintf(stderr, "zv_bench: cannot set up files under %s: %s\n", base,
		        strerror(errno));
		remove_files();
		return 1;
	}
	register_all();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	remove_files();
	return 0;
}
