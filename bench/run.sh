#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds an optimised tree, runs the benchmark pinned to one core (repeated
# loads and saves in one process, then first loads in fresh processes) and
# turns its JSON into bench/results.md and bench/throughput.svg. Extra arguments go
# to the benchmark (--dir=PATH, --benchmark_filter=...); ZV_BENCH_CPU picks
# the core (default: the last one).
set -eu
cd "$(dirname "$0")/.."
cpu=${ZV_BENCH_CPU:-$(($(nproc) - 1))}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j4 --target zv_bench
# Peers from other ecosystems, each where its toolchain is found.
peers=""
note() { echo "run.sh: $1 not found; its peer is skipped" >&2; }
# GLib's load runs in zv_first_load, with the other C loads, where it was built.
if build-bench/bench/zv_first_load glib /dev/null 0; then
	peers="$peers --peer=glib=$PWD/build-bench/bench/zv_first_load,glib"
else note "GLib (libglib2.0-dev)"; fi
if command -v go >/dev/null && (cd bench/peers && GOCACHE=$PWD/../../build-bench/go-cache go build -o ../../build-bench/read_go read_go.go); then
	peers="$peers --peer=go=$PWD/build-bench/read_go"
else note "Go"; fi
rustc=$(command -v rustc || echo "$HOME/.cargo/bin/rustc")
if [ -x "$rustc" ] && "$rustc" -O -o build-bench/read_rust bench/peers/read_rust.rs; then
	peers="$peers --peer=rust=$PWD/build-bench/read_rust"
else note "Rust (rustc)"; fi
if command -v python3 >/dev/null; then
	peers="$peers --peer=python=python3,$PWD/bench/peers/read_bytes.py"
else note "Python 3"; fi
# The same languages reading a pipe on their standard input.
stdin_peers=""
if command -v go >/dev/null && (cd bench/peers && GOCACHE=$PWD/../../build-bench/go-cache go build -o ../../build-bench/read_stdin_go read_stdin.go); then
	stdin_peers="$stdin_peers --stdin_peer=go=$PWD/build-bench/read_stdin_go"
fi
if command -v python3 >/dev/null; then
	stdin_peers="$stdin_peers --stdin_peer=python=python3,$PWD/bench/peers/read_stdin.py"
fi
# Saves, and loads of small sizes, run with their repetitions interleaved at
# random, so drift in the machine touches every method alike. Large loads run
# method by method: interleaved, each would meet memory that the host of a
# virtual machine took back in between, and the huge-page hint would not show.
run() {
	taskset -c "$cpu" build-bench/bench/zv_bench \
		--benchmark_repetitions=9 --benchmark_min_time=0.5 --benchmark_report_aggregates_only=true \
		--benchmark_out_format=json "$@"
}
run --benchmark_filter='^save/|^status/|/(0|4096|65536|1048576|16777216)/' \
	--benchmark_enable_random_interleaving=true --benchmark_out=build-bench/small.json "$@"
run --benchmark_filter='^load/.*/(67108864|268435456)/' --benchmark_out=build-bench/large.json "$@"
# The first load of a fresh process: each sample a new program image.
# 31 samples: a first load of 64 KiB takes about 45 us, and its samples spread
# by 8% either side of the median, so a median of fewer moves by several
# per cent from run to run.
# shellcheck disable=SC2086 # one word per peer
taskset -c "$cpu" build-bench/bench/zv_bench --fresh=31 --fresh_out=build-bench/fresh.json $peers "$@"
# Loads from the disk under build-bench, each file evicted from the page cache
# before each sample, by hand with and without read-ahead hints. 31 samples:
# at 64 KiB and 1 MiB a cold load here takes one of two times, about twice
# apart, and the median of a few lands on either.
taskset -c "$cpu" build-bench/bench/zv_bench --cold=31 --cold_out=build-bench/cold.json \
	--dir="$PWD/build-bench" "$@"
# A 64 MiB pipe read to its end, each sample a new process fed by this one.
# shellcheck disable=SC2086 # one word per peer
taskset -c "$cpu" build-bench/bench/zv_bench --pipe=21 --pipe_out=build-bench/pipe.json $stdin_peers "$@"
python3 bench/report.py build-bench/small.json build-bench/large.json build-bench/fresh.json \
	build-bench/cold.json build-bench/pipe.json \
	bench/results.md bench/throughput.svg
