#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds an optimised tree, runs the replace benchmark pinned to one core in a
# directory on the real disk, and turns its JSON into bench/replace_results.md
# and the table in bench/README.md.
# Extra arguments go to the benchmark (--dir=PATH, --benchmark_filter=...);
# ZV_BENCH_CPU picks the core (default: the last one).
set -eu
cd "$(dirname "$0")/.."
cpu=${ZV_BENCH_CPU:-$(($(nproc) - 1))}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j4 --target zv_replace_bench
taskset -c "$cpu" build-bench/bench/zv_replace_bench \
	--benchmark_repetitions=9 --benchmark_min_time=0.3 --benchmark_report_aggregates_only=true \
	--benchmark_enable_random_interleaving=true \
	--benchmark_out_format=json --benchmark_out=build-bench/replace.json "$@"
python3 bench/replace_report.py build-bench/replace.json bench/replace_results.md bench/README.md
