// SPDX-License-Identifier: MIT
// Loads and saves of files hot in the page cache, by the library and, side by
// side, by the idioms a program would use instead.
//
// zv_bench [benchmark flags] [--dir=PATH]
//          [--fresh=N --fresh_out=FILE [--peer=NAME=WORD,WORD... ...]]
//          [--cold=N --cold_out=FILE]
//          [--pipe=N --pipe_out=FILE [--stdin_peer=NAME=WORD,WORD... ...]]
// The files live in a fresh folder under PATH (default /dev/shm, so saves do
// not wait on a disk), removed at the end. With --fresh, it instead times the
// first load of a fresh process: N samples per method and size, each a new
// program image that times one load of a hot file: zv_first_load (beside
// this one) for the loads of C, this program (run as --once) for those of
// C++, and the peer programs of bench/peers for other languages. Each child
// first loads a 1-byte file the same way, untimed, so that what any program
// pays once for its first calls (paging in the code, binding the symbols,
// setting the allocator up) stays out of the figure, as a language's runtime
// start-up takes it out for its own calls; no block past the mmap threshold
// has been freed by then. The same run takes the steady state of
// zv_first_load's loads and of the peers, each the same way: processes
// loading the file again and again, the programs taking turns. The medians go
// to FILE as benchmark JSON.
// With --cold, it times loads with the file evicted from the page cache
// before each sample (--dir on a real disk), by hand with and without
// read-ahead hints too. With --pipe, it times reads of 64 MiB from a pipe to
// its end, N samples per method: each a new process reading its standard
// input, which this program feeds: zv_read_stdin (beside this one) for the
// library and a doubling loop by hand, and the --stdin_peer programs of
// bench/peers. The loads by descriptor (zv_undumpfd) run with the others.

#include "loads.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <numeric>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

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

std::string warm_path()
{
	return load_path(1);
}

std::string save_path(int64_t size)
{
	return dir + "/save_" + std::to_string(size);
}

// By hand, with a read-ahead hint for the whole file before the read.
template <int Advice>
size_t load_advised(const char *path)
{
	return with_file(path, [](int fd, size_t n) {
		posix_fadvise(fd, 0, 0, Advice);
		return fill_by_hand(fd, n);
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
	keep(v.data());
	return static_cast<size_t>(in.gcount());
}

size_t load_ifstream_rdbuf(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	std::string s = out.str();
	keep(s.data());
	return s.size();
}

// The loads of C++ for the first load of a fresh process, which this program
// runs as zv_bench --once=METHOD --file=PATH --warm=PATH.
const loader cxx_loads[] = {
    {"ifstream_vector", load_ifstream_vector},
    {"ifstream_rdbuf", load_ifstream_rdbuf},
};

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
    {"load/zv_fd", bm_load<load_zv_fd>},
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

// A pseudo-file that reports a size of 0, opened, read to its end and
// closed, against a read loop by hand from a page.
template <bool Zv>
void bm_status(benchmark::State &st)
{
	for (auto _ : st) {
		int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
		size_t got = fd < 0 ? SIZE_MAX : Zv ? read_zv_fd(fd) : read_doubling(fd, 4096);
		if (fd >= 0)
			close(fd);
		if (got == SIZE_MAX) {
			st.SkipWithError("cannot read /proc/self/status");
			break;
		}
	}
	count_bytes(st);
}

void register_all()
{
	add(loads);
	add(saves);
	// Its size as the argument, for a rate: it changes by a few bytes at most.
	int64_t status =
	    static_cast<int64_t>(std::ifstream("/proc/self/status").ignore(1 << 20).gcount());
	benchmark::RegisterBenchmark("status/zv", bm_status<true>)->Arg(status)->UseRealTime();
	benchmark::RegisterBenchmark("status/by_hand", bm_status<false>)
	    ->Arg(status)
	    ->UseRealTime();
}

const int64_t fresh_sizes[] = {64 << 10, 1 << 20, 4 << 20, 16 << 20, 64 << 20, 256 << 20};

double now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The child's side of --once: warm, then one load, its time in ns on stdout.
int run_once(const char *method, const char *path, const char *warm)
{
	for (const loader &l : cxx_loads) {
		if (strcmp(l.name, method) != 0)
			continue;
		if (warm && l.load(warm) == SIZE_MAX)
			return 1;
		double t0 = now_ns();
		size_t got = l.load(path);
		double t = now_ns() - t0;
		if (got == SIZE_MAX)
			return 1;
		printf("%.0f\n", t);
		return 0;
	}
	return 2;
}

// Runs args as a child and returns the numbers it printed, one a line; none
// if it could not run or failed. With feed, its standard input is a pipe
// that the first feed_size bytes of feed are written into, then closed.
std::vector<double> spawn_times(std::vector<std::string> args, const char *feed = nullptr,
                                size_t feed_size = 0)
{
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	int fd[2], in[2] = {-1, -1};
	if (pipe2(fd, O_CLOEXEC) != 0)
		return {};
	if (feed && pipe2(in, O_CLOEXEC) != 0) {
		close(fd[0]);
		close(fd[1]);
		return {};
	}
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
	if (feed)
		posix_spawn_file_actions_adddup2(&fa, in[0], 0);
	pid_t pid;
	int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	close(fd[1]);
	if (feed) {
		close(in[0]);
		for (size_t done = 0; err == 0 && done < feed_size;) {
			ssize_t w = write(in[1], feed + done, feed_size - done);
			if (w <= 0)
				break;
			done += static_cast<size_t>(w);
		}
		close(in[1]);
	}
	std::string out;
	char chunk[4096];
	for (ssize_t n; err == 0 && (n = read(fd[0], chunk, sizeof chunk)) > 0;)
		out.append(chunk, static_cast<size_t>(n));
	close(fd[0]);
	int status = 0;
	if (err != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status) != 0)
		return {};
	std::vector<double> times;
	std::istringstream in_times(out);
	for (double t; in_times >> t;)
		times.push_back(t);
	return times;
}

// The path of name in this program's own folder.
std::string beside_this_program(const char *name)
{
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
	return path.substr(0, path.rfind('/') + 1) + name;
}

// A method of the fresh-process run: a program run as COMMAND PATH N [WARM]
// (zv_first_load METHOD, or a peer of bench/peers given as NAME=COMMAND on
// the command line), or one of this program's cxx_loads.
struct Runner {
	std::string name;
	std::vector<std::string> command; // empty for cxx_loads
};

// NAME=COMMAND, the command's words separated by commas.
Runner peer(const char *arg)
{
	const char *eq = strchr(arg, '=');
	Runner r{std::string(arg, eq ? static_cast<size_t>(eq - arg) : strlen(arg)), {}};
	std::istringstream words(eq ? eq + 1 : "");
	for (std::string w; std::getline(words, w, ',');)
		r.command.push_back(w);
	return r;
}

// The arguments for count loads of path, the first load of a fresh process if
// count is 1.
std::vector<std::string> runner_args(const Runner &r, const std::string &path, int count)
{
	if (r.command.empty())
		return {"/proc/self/exe", "--once=" + r.name, "--file=" + path,
		        "--warm=" + warm_path()};
	std::vector<std::string> args = r.command;
	args.push_back(path);
	args.push_back(std::to_string(count));
	if (count == 1)
		args.push_back(warm_path());
	return args;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return -1;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

void put_median(FILE *out, const char **sep, const char *op, const std::string &name, int64_t size,
                double ns)
{
	fprintf(out,
	        "%s\n{\"run_name\": \"%s/%s/%lld\", \"aggregate_name\": \"median\", "
	        "\"real_time\": %.0f, \"time_unit\": \"ns\", \"bytes_per_second\": %.1f}",
	        *sep, op, name.c_str(), static_cast<long long>(size), ns,
	        ns > 0 ? static_cast<double>(size) * 1e9 / ns : 0.0);
	*sep = ",";
}

// The methods' order for one round of samples, shuffled anew each round so
// that no method always follows the same one: a process starts slower after
// some others (right after Python's, a first load of 64 KiB takes up to 15%
// longer), and a fixed order would charge that to one method. The seed is
// fixed, so every run takes the same orders.
std::vector<size_t> shuffled(size_t n)
{
	static std::mt19937 rng(1);
	std::vector<size_t> order(n);
	std::iota(order.begin(), order.end(), size_t{0});
	std::shuffle(order.begin(), order.end(), rng);
	return order;
}

// Samples interleaved across methods, so drift touches them alike. The
// steady state of the programs (the C loads and the peers) is measured here
// too, all in the same way: processes loading the file again and again, in
// rounds of one process per method. The first two loads of each are dropped:
// the first makes a fresh mapping and lifts glibc's mmap threshold, the second
// faults in the heap that later loads reuse. Many short processes rather than
// a few long ones, since from one process to the next the same load can
// differ by a fifth.
constexpr int steady_rounds = 15;
constexpr size_t steady_loads = 6;
constexpr size_t steady_dropped = 2;
bool run_fresh(int samples, const std::vector<Runner> &runners, const char *out_path)
{
	FILE *out = fopen(out_path, "w");
	if (!out)
		return false;
	char date[64];
	time_t t = time(nullptr);
	strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S+00:00", gmtime(&t));
	fprintf(out, "{\"context\": {\"date\": \"%s\"}, \"benchmarks\": [", date);
	const char *sep = "";
	bool ok = true;
	for (int64_t size : fresh_sizes) {
		std::vector<std::vector<double>> times(runners.size());
		for (int i = 0; i < samples; i++)
			for (size_t k : shuffled(runners.size())) {
				std::vector<double> one =
				    spawn_times(runner_args(runners[k], load_path(size), 1));
				ok = ok && one.size() == 1;
				times[k].insert(times[k].end(), one.begin(), one.end());
			}
		for (size_t k = 0; k < runners.size(); k++)
			put_median(out, &sep, "fresh", runners[k].name, size, median(times[k]));
	}
	for (int64_t size : sizes) {
		std::vector<std::vector<double>> times(runners.size());
		for (int round = 0; round < steady_rounds; round++)
			for (size_t k : shuffled(runners.size())) {
				if (runners[k].command.empty())
					continue;
				std::vector<double> v = spawn_times(runner_args(
				    runners[k], load_path(size), static_cast<int>(steady_loads)));
				ok = ok && v.size() == steady_loads;
				if (v.size() == steady_loads)
					times[k].insert(
					    times[k].end(),
					    v.begin() + static_cast<long>(steady_dropped), v.end());
			}
		for (size_t k = 0; k < runners.size(); k++)
			if (!runners[k].command.empty())
				put_median(out, &sep, "steady", runners[k].name, size,
				           median(times[k]));
	}
	fprintf(out, "\n]}\n");
	return fclose(out) == 0 && ok;
}

const loader cold_loads[] = {
    {"zv", load_zv},
    {"by_hand", load_by_hand},
    {"by_hand_sequential", load_advised<POSIX_FADV_SEQUENTIAL>},
    {"by_hand_willneed", load_advised<POSIX_FADV_WILLNEED>},
};

const int64_t cold_sizes[] = {64 << 10, 1 << 20, 16 << 20, 256 << 20};

// Drops path from the page cache, as an unprivileged user can.
void evict(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	fdatasync(fd);
	posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
	close(fd);
}

// Writes out_path as benchmark JSON with no context, holding the medians
// that fill puts with put_median; false if fill or the writing fails.
bool write_medians(const char *out_path, const std::function<bool(FILE *, const char **)> &fill)
{
	FILE *out = fopen(out_path, "w");
	if (!out)
		return false;
	fprintf(out, "{\"context\": {}, \"benchmarks\": [");
	const char *sep = "";
	bool ok = fill(out, &sep);
	fprintf(out, "\n]}\n");
	return fclose(out) == 0 && ok;
}

// Loads from the file system under --dir with the file evicted before each
// sample, interleaved across methods.
bool run_cold(int samples, const char *out_path)
{
	return write_medians(out_path, [&](FILE *out, const char **sep) {
		bool ok = true;
		for (int64_t size : cold_sizes) {
			std::string path = load_path(size);
			std::vector<std::vector<double>> times(std::size(cold_loads));
			for (int i = 0; i < samples; i++)
				for (size_t k : shuffled(std::size(cold_loads))) {
					evict(path);
					double t0 = now_ns();
					ok = ok && cold_loads[k].load(path.c_str()) ==
					               static_cast<size_t>(size);
					times[k].push_back(now_ns() - t0);
				}
			for (size_t k = 0; k < std::size(cold_loads); k++)
				put_median(out, sep, "cold", cold_loads[k].name, size,
				           median(times[k]));
		}
		return ok;
	});
}

constexpr size_t pipe_size = size_t{64} << 20;

// Reads of a 64 MiB pipe to its end, samples interleaved across methods in
// shuffled rounds.
bool run_pipe(int samples, const std::vector<Runner> &runners, const char *out_path)
{
	return write_medians(out_path, [&](FILE *out, const char **sep) {
		bool ok = true;
		std::vector<std::vector<double>> times(runners.size());
		for (int i = 0; i < samples; i++)
			for (size_t k : shuffled(runners.size())) {
				std::vector<double> t =
				    spawn_times(runners[k].command, payload, pipe_size);
				ok = ok && t.size() == 1;
				times[k].insert(times[k].end(), t.begin(), t.end());
			}
		for (size_t k = 0; k < runners.size(); k++)
			put_median(out, sep, "pipe", runners[k].name,
			           static_cast<int64_t>(pipe_size), median(times[k]));
		return ok;
	});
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
	std::vector<int64_t> all(std::begin(sizes), std::end(sizes));
	all.insert(all.end(), std::begin(fresh_sizes), std::end(fresh_sizes));
	all.push_back(1); // warm_path()
	for (int64_t s : all) {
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
	const char *base = "/dev/shm", *once = nullptr, *file = nullptr, *warm = nullptr;
	const char *fresh_out = nullptr;
	const char *cold_out = nullptr, *pipe_out = nullptr;
	int fresh = 0, cold = 0, pipe_samples = 0;
	std::vector<Runner> runners, stdin_runners;
	for (const loader &l : cxx_loads)
		runners.push_back({l.name, {}});
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (strncmp(a, "--dir=", 6) == 0)
			base = a + 6;
		else if (strncmp(a, "--once=", 7) == 0)
			once = a + 7;
		else if (strncmp(a, "--file=", 7) == 0)
			file = a + 7;
		else if (strncmp(a, "--warm=", 7) == 0)
			warm = a + 7;
		else if (strncmp(a, "--fresh=", 8) == 0)
			fresh = atoi(a + 8);
		else if (strncmp(a, "--fresh_out=", 12) == 0)
			fresh_out = a + 12;
		else if (strncmp(a, "--cold=", 7) == 0)
			cold = atoi(a + 7);
		else if (strncmp(a, "--cold_out=", 11) == 0)
			cold_out = a + 11;
		else if (strncmp(a, "--peer=", 7) == 0)
			runners.push_back(peer(a + 7));
		else if (strncmp(a, "--pipe=", 7) == 0)
			pipe_samples = atoi(a + 7);
		else if (strncmp(a, "--pipe_out=", 11) == 0)
			pipe_out = a + 11;
		else if (strncmp(a, "--stdin_peer=", 13) == 0)
			stdin_runners.push_back(peer(a + 13));
		else {
			fprintf(stderr, "zv_bench: unknown argument %s\n", a);
			return 2;
		}
	}
	if (once)
		return file ? run_once(once, file, warm) : 2;
	if (!make_files(base)) {
		fprintf(stderr, "zv_bench: cannot set up files under %s: %s\n", base,
		        strerror(errno));
		remove_files();
		return 1;
	}
	int ret = 0;
	if (pipe_samples > 0) {
		std::string reader = beside_this_program("zv_read_stdin");
		for (const char *m : {"zv", "doubling"})
			stdin_runners.push_back({m, {reader, m}});
		if (!pipe_out || !run_pipe(pipe_samples, stdin_runners, pipe_out)) {
			fprintf(stderr, "zv_bench: the pipe samples failed\n");
			ret = 1;
		}
	} else if (cold > 0) {
		if (!cold_out || !run_cold(cold, cold_out)) {
			fprintf(stderr, "zv_bench: the cold-cache samples failed\n");
			ret = 1;
		}
	} else if (fresh > 0) {
		std::string first_load = beside_this_program("zv_first_load");
		for (size_t k = 0; k < std::size(c_loads); k++)
			runners.insert(runners.begin() + static_cast<long>(k),
			               {c_loads[k].name, {first_load, c_loads[k].name}});
		if (!fresh_out || !run_fresh(fresh, runners, fresh_out)) {
			fprintf(stderr, "zv_bench: the fresh-process samples failed\n");
			ret = 1;
		}
	} else {
		register_all();
		benchmark::RunSpecifiedBenchmarks();
	}
	benchmark::Shutdown();
	remove_files();
	return ret;
}
