#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# N durable saves of SIZE bytes on a disk whose cache flush takes what a
# real one's does: the power-cut stage's guest (Debian's kernel, TCG, one
# CPU) with its disk behind dm-delay, flushes delayed by MS milliseconds,
# reads and writes not (hMS: by the host instead, each flush that reaches
# the disk, through bench/flushdelay.c, since the guest kernel's dm-delay
# rounds delays up to its timer ticks), on ext4, xfs and btrfs. Each guest runs
# zv_group_bench (N calls of zv_replacedata, one zv_replacecommitv, N
# ZV_NOSYNC saves) and zv_replace_peer's by-hand durable save (c_tmpfile:
# write, link, fsync, rename, fsync of the directory) N times, and counts
# the flushes each made from its disk's /sys/block/vda/stat; the disk is
# served by nbdkit through the crash-state stage's logwrites filter, whose
# log the host reads to check those counts, run by run. Not a test: the
# times depend on the host and its load. Needs root only to install what
# is missing.
#
#   group_guest.sh [--flush 'MS ...'] [--fs 'FS ...'] [--sizes 'BYTES ...']
#                  [--counts 'N ...'] [--jobs N] [--limit SECONDS]
#
# Defaults: --flush '1 8 h1', --fs 'ext4 xfs btrfs', --sizes '4096 65536',
# --counts '10 100 1000', --jobs 3 guests at a time, --limit 3600 s a guest.
# With ZV_GROUP_KEEP set, the work directory under /dev/shm stays, with each
# guest's serial log, write log and disk.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
pc=$top/tests/powercut

flushms="1 8 h1"
filesystems="ext4 xfs btrfs"
sizes="4096 65536"
counts="10 100 1000"
jobs=3
limit=3600
while [ $# -gt 0 ]; do
	case $1 in
	--flush) flushms=$2 ;;
	--fs) filesystems=$2 ;;
	--sizes) sizes=$2 ;;
	--counts) counts=$2 ;;
	--jobs) jobs=$2 ;;
	--limit) limit=$2 ;;
	*)
		sed -n '/^#   group_guest.sh/,/^#$/p' "$0" >&2
		exit 2
		;;
	esac
	shift 2
done

. "$top/.ci/lib.sh"
need qemu-system-x86 busybox-static kmod cpio e2fsprogs xfsprogs btrfs-progs nbdkit \
	nbdkit-plugin-dev xz-utils zstd python3 cmake make g++ gcc
qboot=/usr/share/qemu/qboot.rom

# The power-cut stage's guest program, kernel and initramfs, read from its
# script; the kernel's device-mapper modules kept, in a cache of its own.
eval "$(sed -n '/^\(build_guest\|kernel_package\|kernel_download\|kernel_get\|modules_into\|initramfs\)() {$/,/^}$/p' \
	"$pc/run.sh" | sed 's#/drivers/(virtio|block)/#/drivers/(virtio|block|md)/#')"
declare -f kernel_get | grep -q 'block|md' || { echo "group_guest: $pc/run.sh's kernel_get changed" >&2; exit 1; }

build=$top/build-group-guest
mkdir -p "$build/cache"
work=$(mktemp -d /dev/shm/zvgg.XXXXXX)
cleanup() {
	local f pid
	trap - EXIT INT TERM
	for f in "$work"/*/pids; do
		[ -e "$f" ] || continue
		while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$f"
	done
	wait 2>/dev/null || true
	[ -n "${ZV_GROUP_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SECONDS=0
here=$pc build_guest
for p in group_bench group_guest replace_peer; do
	cc -O2 -Wall -Wextra -I"$top/include" -c "$top/bench/$p.c" -o "$build/$p.o"
	c++ -static -o "$build/zv_$p" "$build/$p.o" "$build/lib/libzv.a"
done
for f in "$top/tests/crashstates/logwrites.c" "$top/bench/flushdelay.c"; do
	cc -O2 -Wall -Wextra -fPIC -shared -o "$build/$(basename "$f" .c).so" "$f"
done
kernel_get
# The guest's init and programs and dm-delay's modules, appended to each
# file system's initramfs and started by rdinit=.
extra=$work/extra
mkdir -p "$extra/bin" "$extra/lib/modules"
cp "$top/bench/group_guest.init" "$extra/group-init"
chmod 755 "$extra/group-init"
for p in group_bench group_guest replace_peer; do strip -o "$extra/bin/zv_$p" "$build/zv_$p"; done
modules_into "$extra" "$extra/group-modules" dm-delay
for fs in $filesystems; do
	here=$pc initramfs "$fs" ""
	(cd "$extra" && find . | cpio -o -H newc --quiet) >>"$work/initramfs-$fs.cpio"
done
echo "group_guest: kernel $kver, guest ready in ${SECONDS}s; host $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"

# The flushes of each run between marks in a write log (its format in
# tests/crashstates/README.md), and in all: "run K FLUSHES" lines, then
# "all FLUSHES".
count_log() {
	python3 - "$1" "$2" <<'PY'
import struct, sys
mark = int(sys.argv[2])
runs, run, total = {}, None, 0
with open(sys.argv[1], 'rb') as f:
    assert f.read(8) == b'ZVCSLOG1'
    while (head := f.read(16)):
        kind, size, off = struct.unpack('<IIQ', head)
        if kind == 2:
            total += 1
            if run is not None:
                runs[run] += 1
            continue
        data = f.read(size) if off <= mark < off + size else None
        if data is None:
            f.seek(size, 1)
            continue
        word = data[mark - off:mark - off + 64].split(b'\n')[0].split()
        if word[1] == b'begin':
            run = int(word[2]); runs[run] = 0
        else:
            run = None
for k in sorted(runs):
    print('run', k, runs[k])
print('all', total)
PY
}

# One guest: file system $1, flush delay $2 ms; its serial log and the
# write log's counts in $work/$1-$2/.
guest() {
	local fs=$1 ms=$2 dir=$work/$1-$2 size=1024 sectors sock qpid npid t0 dm=$2 host=() hostarg=()
	if [ "${ms#h}" != "$ms" ]; then
		dm=0
		host=(--filter="$build/flushdelay.so")
		hostarg=(flush-delay="${ms#h}")
	fi
	mkdir -p "$dir"
	: >"$dir/pids"
	: >"$dir/serial.raw"
	sectors=$((size * 2048))
	# The file system takes all but the last MiB, where the marks go.
	truncate -s "${size}M" "$dir/fs.img"
	case $fs in
	ext4) mkfs.ext4 -q -F -b 4096 "$dir/fs.img" ;;
	xfs) mkfs.xfs -q -f "$dir/fs.img" ;;
	btrfs) mkfs.btrfs -q -f "$dir/fs.img" >/dev/null ;;
	esac
	truncate -s "$((size + 1))M" "$dir/fs.img"
	sock=$dir/nbd.sock
	nbdkit --exit-with-parent -f -U "$sock" --filter="$build/logwrites.so" "${host[@]}" file \
		file="$dir/fs.img" logfile="$dir/writes.log" "${hostarg[@]}" &
	npid=$!
	echo "$npid" >>"$dir/pids"
	for ((t0 = 0; t0 < 200; t0++)); do
		[ ! -S "$sock" ] || break
		sleep 0.05
	done
	qemu-system-x86_64 -M pc,accel=tcg -cpu max -m 1024 -smp 1 -nodefaults -no-user-config \
		-display none -no-reboot -bios "$qboot" -kernel "$kdir/vmlinux" \
		-initrd "$work/initramfs-$fs.cpio" -serial "file:$dir/serial.raw" \
		-append "console=ttyS0 quiet panic=-1 rdinit=/group-init zvgg.fs=$fs zvgg.flush=$dm zvgg.sizes=${sizes// /,} zvgg.counts=${counts// /,} zvgg.sectors=$sectors zvgg.mark=$((sectors * 512))" \
		-drive "if=none,id=d,file=nbd:unix:$sock,format=raw,cache=writeback" \
		-device virtio-blk-pci,drive=d </dev/null >"$dir/qemu.out" 2>&1 &
	qpid=$!
	echo "$qpid" >>"$dir/pids"
	t0=$(date +%s)
	while kill -0 "$qpid" 2>/dev/null; do
		if grep -q '^zvgg: error' "$dir/serial.raw" || [ $(($(date +%s) - t0)) -ge "$limit" ]; then
			kill -KILL "$qpid"
			break
		fi
		sleep 1
	done
	wait "$qpid" 2>/dev/null || true
	kill -KILL "$npid" 2>/dev/null || true
	wait "$npid" 2>/dev/null || true
	tr -d '\r' <"$dir/serial.raw" >"$dir/serial.log"
	echo $(($(date +%s) - t0)) >"$dir/seconds"
	count_log "$dir/writes.log" $((sectors * 512)) >"$dir/log.counts" || true
	[ -n "${ZV_GROUP_KEEP:-}" ] || rm -f "$dir/writes.log" "$dir/fs.img"
}

running=0
for ms in $flushms; do
	for fs in $filesystems; do
		if [ $running -ge "$jobs" ]; then
			wait -n || true
			running=$((running - 1))
		fi
		guest "$fs" "$ms" &
		running=$((running + 1))
	done
done
wait

# The table: a row a file system, flush delay, size and count; ms and
# flushes of each way; then each guest's check of its counts against its
# write log.
label() {
	case $1 in
	h*) echo "${1#h} ms (host)" ;;
	*) echo "$1 ms (dm-delay)" ;;
	esac
}
failed=0
echo
echo "| fs | flush | size | N | N zv_replacedata | zv_replacecommitv | peer loop | N ZV_NOSYNC | replacedata / commitv | peer / commitv |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for ms in $flushms; do
	for fs in $filesystems; do
		dir=$work/$fs-$ms
		awk -v fs="$fs" -v ms="$(label "$ms")" '
			$1 == "zvgg:" && $2 == "flush" { lat[$3] = $4 }
			$1 == "zvgg:" && $2 == "row" { k = $3 " " $4; if (!(k in seen)) { seen[k] = 1; order[++n] = k }
				t[k, $5] = $6; f[k, $5] = $7 }
			END { for (i = 1; i <= n; i++) { k = order[i]; split(k, a, " ")
				c = t[k, "zv_replacecommitv"]
				printf "| %s | %s | %s | %s | %s (%s) | %s (%s) | %s (%s) | %s | %.1fx | %.1fx |\n", fs, ms,
					a[1] / 1024 " KiB", a[2],
					t[k, "zv_replacedata"], f[k, "zv_replacedata"], c, f[k, "zv_replacecommitv"],
					t[k, "peer"], f[k, "peer"], t[k, "nosync"], t[k, "zv_replacedata"] / c, t[k, "peer"] / c } }' \
			"$dir/serial.log"
	done
done
echo
for ms in $flushms; do
	for fs in $filesystems; do
		dir=$work/$fs-$ms
		lat=$(awk '$2 == "flush" { printf "%s%s %s ms", (n++ ? ", " : ""), $3, $4 }' "$dir/serial.log")
		stat=$(awk '$2 == "run" { print "run", $3, $5 }' "$dir/serial.log")
		all="in all $(awk '$2 == "flushes" { print $5 }' "$dir/serial.log") flushes in the disk's stat"
		all="$all, $(awk '$1 == "all" { print $2 }' "$dir/log.counts" 2>/dev/null) in the write log"
		if ! grep -q '^zvgg: done' "$dir/serial.log"; then
			echo "$fs, $(label "$ms"): the guest did not finish in $(cat "$dir/seconds") s:"
			grep '^zvgg: error' "$dir/serial.log" || tail -n 20 "$dir/serial.log"
			failed=1
		elif [ "$stat" = "$(grep '^run ' "$dir/log.counts")" ]; then
			echo "$fs, $(label "$ms"): $(cat "$dir/seconds") s; mean flush $lat; each run's flushes" \
				"in the write log as the disk's stat counted them; $all"
		else
			echo "$fs, $(label "$ms"): $(cat "$dir/seconds") s; mean flush $lat; $all; runs whose" \
				"flushes differ (stat / log):"
			join <(echo "$stat" | awk '{ print $2, $3 }') <(awk '$1 == "run" { print $2, $3 }' "$dir/log.counts") |
				awk '$2 != $3 { printf "  run %s: %s / %s\n", $1, $2, $3 }'
		fi
	done
done
exit $failed
