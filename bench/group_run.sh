#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# N durable saves of SIZE bytes as N calls of zv_replacedata, as one
# zv_replacecommitv and as N ZV_NOSYNC saves (zv_group_bench), on ext4, xfs
# and btrfs images loop-mounted under $ZV_BENCH_EXT4 (default /var/tmp),
# whose loop devices count the cache flushes, then on that directory and
# /dev/shm themselves; last, the group of 100 on the ext4 image after
# another process left 1 GiB unwritten there, which its syncfs writes too. Needs root
# (loop mounts), mkfs.xfs and mkfs.btrfs. Not a test: the times depend on
# the disk and the kernel.
#
#   bash bench/group_run.sh [SIZE]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
size=${1:-4096}
. bench/loop_mounts.sh
bench_setup zv_group_bench zv-group 2G ext4 xfs btrfs
for fs in ext4 xfs btrfs; do mkdir "$work/$fs/d"; done
mkdir "$work/plain"
shm=$(mktemp -d /dev/shm/zv-group.XXXXXX)
trap 'bench_cleanup; rm -rf "$shm"' EXIT

echo "group_run.sh: $size bytes a save, kernel $(uname -r), ext4 at $base"
echo "| file system | saves | way | ms | cache flushes |"
echo "|---|---|---|---|---|"
row() { # where label n device [dirty]
	"$prog" "$1" "$3" "$size" "$4" ${5:-} | while IFS=$'\t' read -r way ms flushes; do
		[ "$flushes" = -1 ] && flushes=
		echo "| $2 | $3 | $way | $ms | $flushes |"
	done
}
for fs in ext4 xfs btrfs; do
	dev=$(basename "$(findmnt -n -o SOURCE "$work/$fs")")
	for n in 10 100 1000; do row "$work/$fs/d" "$fs (loop)" "$n" "$dev"; done
done
for n in 10 100 1000; do
	row "$work/plain" "$(findmnt -n -o FSTYPE -T "$work") ($base)" "$n" ""
	row "$shm" "tmpfs (/dev/shm)" "$n" ""
done
# 1 GiB left dirty by another process: the group's syncfs writes it out too.
ext4_dev=$(basename "$(findmnt -n -o SOURCE "$work/ext4")")
sync
dd if=/dev/zero of="$work/ext4/big" bs=1M count=1024 status=none
row "$work/ext4/d" "ext4 (loop), 1 GiB left dirty by another process" 100 "$ext4_dev" dirty
