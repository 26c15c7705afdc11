#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds an optimised tree and runs the replace benchmarks: first
# zv_replace_bench pinned to one core in a directory on the real disk, whose
# JSON becomes bench/replace_results.md and its table in bench/README.md;
# then the replace against its peers in other ecosystems (GLib, Go's renameio
# and by hand, Rust's tempfile and std, Python's atomicwrites and os.replace,
# C by hand) on ext4 and tmpfs, every program pinned to the same CPUs, which
# bench/replace_peers.py turns into bench/replace_peers.md and its tables in
# bench/README.md. The peers are built offline from Debian's packages,
# installed where missing; a peer whose package cannot be had is skipped
# with a note.
#
# Extra arguments go to zv_replace_bench (--dir=PATH, --benchmark_filter=...).
# Environment: ZV_BENCH_CPU the core of the first part (default: the last);
# ZV_BENCH_CPUS the CPUs of the second (default 10-13, or where the machine
# has fewer than 14, those the script may use); ZV_BENCH_EXT4 and
# ZV_BENCH_TMPFS its directories (default /var/tmp, /dev/shm);
# ZV_BENCH_ROUNDS (default 9), ZV_BENCH_LOOP (default 2000);
# ZV_BENCH_OLD the commit of 0.2.0 to compare with (default 32dbb32; empty:
# none), built in ZV_BENCH_OLD_DIR (default /var/tmp/zv-0.2.0-bench, a git
# worktree outside this tree); ZV_BENCH_PARTS "bench peers" (default both).
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/lib.sh
top=$PWD
cpu=${ZV_BENCH_CPU:-$(($(nproc) - 1))}
# Four CPUs clear of the first two where the machine has them, else those
# this process may use.
if [ "$(nproc --all)" -ge 14 ]; then
	cpus=${ZV_BENCH_CPUS:-10-13}
else
	cpus=${ZV_BENCH_CPUS:-$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)}
fi
parts=${ZV_BENCH_PARTS:-bench peers}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
note() { echo "replace_run.sh: $1; its peer is skipped" >&2; }

# GLib's save is built into the C program where CMake finds GLib.
need pkg-config libglib2.0-dev || note "GLib (pkg-config, libglib2.0-dev) cannot be had"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j"$jobs" --target zv_replace_bench zv_replace_peer

case " $parts " in *" bench "*)
	taskset -c "$cpu" build-bench/bench/zv_replace_bench \
		--benchmark_repetitions=9 --benchmark_min_time=0.3 --benchmark_report_aggregates_only=true \
		--benchmark_enable_random_interleaving=true \
		--benchmark_out_format=json --benchmark_out=build-bench/replace.json "$@"
	python3 bench/replace_report.py build-bench/replace.json bench/replace_results.md bench/README.md
	;;
esac
case " $parts " in *" peers "*) ;; *) exit 0 ;; esac

for dir in "${ZV_BENCH_EXT4:-/var/tmp}" "${ZV_BENCH_TMPFS:-/dev/shm}"; do
	echo "replace_run.sh: $dir is $(findmnt -n -o FSTYPE -T "$dir" | head -n 1)" >&2
done
progs=(--prog="$top/build-bench/bench/zv_replace_peer")
need strace || echo "replace_run.sh: no strace: the system calls are not listed" >&2

# Go: renameio from its Debian source package, in GOPATH mode (no modules,
# no network).
if need golang-go golang-github-google-renameio-dev &&
	(cd bench/peers && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS='' GOPROXY=off \
		GOCACHE="$top/build-bench/go-cache" go build -o "$top/build-bench/replace_go" replace_go.go); then
	progs+=(--prog="$top/build-bench/replace_go")
else note "Go's renameio (golang-go, golang-github-google-renameio-dev) cannot be built"; fi

# Rust: tempfile from Debian's crate sources, through cargo offline with
# /usr/share/cargo/registry as the only registry. Built from a copy, so that
# no Cargo.lock lands in the tree.
cargo=/usr/bin/cargo
[ -x $cargo ] || cargo=cargo
if need cargo rustc librust-tempfile-dev librust-libc-dev && {
	mkdir -p build-bench/cargo-home build-bench/replace_rust
	cp -r bench/peers/replace_rust/. build-bench/replace_rust/
	printf '%s\n' '[source.crates-io]' 'replace-with = "debian"' '[source.debian]' \
		'directory = "/usr/share/cargo/registry"' '[net]' 'offline = true' \
		>build-bench/cargo-home/config.toml
	CARGO_HOME="$top/build-bench/cargo-home" $cargo build --offline --release -q -j"$jobs" \
		--manifest-path build-bench/replace_rust/Cargo.toml --target-dir build-bench/rust-target
}; then
	progs+=(--prog="$top/build-bench/rust-target/release/replace_rust")
else note "Rust's tempfile (cargo, rustc, librust-tempfile-dev) cannot be built"; fi

# Python: Debian's interpreter, which sees Debian's atomicwrites.
python=/usr/bin/python3
[ -x $python ] || python=python3
if need python3 python3-atomicwrites && $python -c 'import atomicwrites'; then
	progs+=(--prog="$python,$top/bench/peers/replace_py.py")
else note "Python's atomicwrites (python3-atomicwrites) cannot be imported"; fi

# 0.2.0's library, built from git in a worktree outside this tree, under the
# same C program: the replace and the load before and after.
old=()
rev=${ZV_BENCH_OLD-32dbb32}
if [ -n "$rev" ]; then
	odir=${ZV_BENCH_OLD_DIR:-/var/tmp/zv-0.2.0-bench}
	[ -d "$odir" ] || git worktree add -q --detach "$odir" "$rev"
	git -C "$odir" checkout -q --detach "$rev"
	cmake -S "$odir" -B "$odir/build" -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF \
		-DZV_BUILD_EXAMPLES=OFF -DZV_INSTALL=OFF >/dev/null
	cmake --build "$odir/build" -j"$jobs" --target zv >/dev/null
	c++ -x c -std=gnu99 -O3 -DNDEBUG -I"$odir/include" bench/replace_peer.c -x none \
		"$odir/build/libzv.a" -o build-bench/replace_peer_old
	old=(--old="$top/build-bench/replace_peer_old")
fi

taskset -c "$cpus" $python bench/replace_peers.py --cpus="$cpus" \
	--ext4="${ZV_BENCH_EXT4:-/var/tmp}" --tmpfs="${ZV_BENCH_TMPFS:-/dev/shm}" \
	--rounds="${ZV_BENCH_ROUNDS:-9}" --loop="${ZV_BENCH_LOOP:-2000}" \
	"${progs[@]}" "${old[@]}" --json=build-bench/replace_peers.json \
	--out=bench/replace_peers.md --readme=bench/README.md
