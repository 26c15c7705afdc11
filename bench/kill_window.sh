#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The replace's kill window: on ext4 ($ZV_BENCH_EXT4, default /var/tmp) and
# on xfs and btrfs images loop-mounted under it, zv_kill_window kills N
# (default 200) looping 64 KiB saves, durable and with ZV_NOSYNC, at random
# moments and counts those that left a ".data.zv-XXXXXX" name. Needs root
# (loop mounts) and mkfs.xfs, mkfs.btrfs (xfsprogs, btrfs-progs). Not a
# test: the counts depend on the disk and the kernel.
#
#   bash bench/kill_window.sh [N [SEED]]
#
# The build goes to $ZV_BENCH_BUILD (default build-bench); the saves run on
# $ZV_BENCH_CPUS (default: this process's CPUs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
n=${1:-200}
seed=${2:-1}
cpus=${ZV_BENCH_CPUS:-$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)}
. bench/loop_mounts.sh
bench_setup zv_kill_window zv-kill 1G xfs btrfs
mkdir "$work/ext4"

echo "kill_window.sh: $n kills a cell, kernel $(uname -r), ext4 at $base"
printf '%-6s %-8s %s\n' fs mode "left a temporary name"
for fs in ext4 xfs btrfs; do
	for mode in durable nosync; do
		out=$(taskset -c "$cpus" "$prog" "$work/$fs" "$mode" "$n" 65536 50000 "$seed")
		read -r _ runs left broken <<<"$out"
		[ "$broken" = 0 ] || echo "kill_window.sh: $fs $mode: $broken kills left the file broken" >&2
		printf '%-6s %-8s %s/%s\n' "$fs" "$mode" "$left" "$runs"
	done
done
