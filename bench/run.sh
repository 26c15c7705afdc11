#!/bin/sh
# Builds an optimised tree, runs the benchmark pinned to one core and turns
# its JSON into bench/results.md and bench/throughput.svg. Extra arguments go
# to the benchmark (--dir=PATH, --benchmark_filter=...); ZV_BENCH_CPU picks
# the core (default: the last one).
set -eu
cd "$(dirname "$0")/.."
cpu=${ZV_BENCH_CPU:-$(($(nproc) - 1))}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j4 --target zv_bench
taskset -c "$cpu" build-bench/bench/zv_bench \
	--benchmark_repetitions=9 --benchmark_min_time=0.5 --benchmark_report_aggregates_only=true \
	--benchmark_out=build-bench/bench.json --benchmark_out_format=json "$@"
python3 bench/report.py build-bench/bench.json bench/results.md bench/throughput.svg
