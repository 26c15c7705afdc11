#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Crash states under QEMU (README.md). Each file system's guest runs the
# recordings one after another on a disk served by nbdkit through the
# logwrites filter, which logs every write and flush; then, on the host,
# states.py builds the disk at every flush, subsets and torn writes of each
# epoch, mounts each through a loop device and tells what the file holds,
# and the power-cut stage's judge gives each its verdict. Fails on a broken
# or lost file under zv_replacedata's default, a torn one under ZV_NOSYNC,
# a log that does not rebuild the guest's disk, and controls that show no
# damage. Skips,
# saying why, where this host cannot mount a loop device.
#
#   run.sh [--subsets N] [--seed N] [--fs 'ext4 xfs btrfs'] [--work REGEX]
#          [--repeat N] [--tear BYTES] [--jobs N] [--build DIR] [--keep 1]
#
# --subsets (20) is the most subsets of an epoch's writes tried; --work picks
# workloads by name (MODE-SIZE-HOW[-bg]), --repeat (1) records each that many
# times; a torn write keeps a multiple of --tear (4096) bytes; --jobs (2) is
# the number of guests, and of states each judges, at a time. The seed picks
# the subsets and tears. --keep 1 keeps each guest's log and base image
# beside its results in the build's logs/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
pc=$top/tests/powercut

subsets=20
seed=
filesystems="ext4 xfs btrfs"
pick=.
repeat=1
keep=
tear=4096
jobs=2
build=$top/build-crashstates
while [ $# -gt 0 ]; do
	case $1 in
	--subsets) subsets=$2 ;;
	--seed) seed=$2 ;;
	--fs) filesystems=$2 ;;
	--work) pick=$2 ;;
	--repeat) repeat=$2 ;;
	--keep) keep=$2 ;;
	--tear) tear=$2 ;;
	--jobs) jobs=$2 ;;
	--build) build=$2 ;;
	*)
		sed -n '/^#   run.sh/,/^#$/p' "$0" >&2
		exit 2
		;;
	esac
	shift 2
done
seed=${seed:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}
start=$(date +%s)

. "$top/.ci/lib.sh"
need qemu-system-x86 busybox-static kmod cpio e2fsprogs xfsprogs btrfs-progs nbdkit \
	nbdkit-plugin-dev xz-utils python3 cmake make g++ gcc

# The power-cut stage's guest program, kernel, initramfs and judge, read
# from its script so that there is one of each.
eval "$(sed -n '/^\(build_guest\|kernel_package\|kernel_download\|kernel_get\|modules_into\|initramfs\|judge\|judge_group\)() {$/,/^}$/p' \
	"$pc/run.sh")"
for f in build_guest kernel_get modules_into initramfs judge judge_group; do
	declare -F "$f" >/dev/null || { echo "crashstates: $pc/run.sh has no $f" >&2; exit 1; }
done

mkdir -p "$build"
work=$(mktemp -d "${TMPDIR:-/tmp}/zvcs.XXXXXX")
images=$(mktemp -d /dev/shm/zvcs.XXXXXX 2>/dev/null || mktemp -d "$work/images.XXXXXX")
cleanup() {
	local pid
	trap - EXIT INT TERM
	for pid in $(jobs -p); do
		kill -TERM "$pid" 2>/dev/null || true
	done
	wait 2>/dev/null || true
	rm -rf "$work" "$images"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Whether this host can mount an image through a loop device.
probe() {
	local img=$work/probe.img loop mnt=$work/probe.mnt
	truncate -s 16M "$img"
	mkfs.ext4 -q -F "$img" 2>/dev/null || { echo "mkfs.ext4 failed"; return 1; }
	loop=$(losetup -f --show "$img" 2>&1) || { echo "no loop device: $loop"; return 1; }
	mkdir -p "$mnt"
	if ! mount -t ext4 "$loop" "$mnt" 2>/dev/null; then
		losetup -d "$loop"
		echo "cannot mount $loop"
		return 1
	fi
	umount "$mnt"
	losetup -d "$loop"
	rm -f "$img"
}
if ! why=$(probe); then
	echo "crashstates: skipped: $why (the states are judged by mounting them here)"
	exit 0
fi
for fs in $filesystems; do
	grep -qw "$fs" /proc/filesystems || modprobe "$fs" 2>/dev/null || {
		echo "crashstates: skipped: this host's kernel has no $fs"
		exit 0
	}
done

SECONDS=0
here=$pc build_guest
build=$top/build-powercut kernel_get
cc -O2 -Wall -Wextra ${ZV_WERROR:+$([ "$ZV_WERROR" = ON ] && echo -Werror)} -fPIC -shared \
	-o "$build/logwrites.so" "$here/logwrites.c"
mkdir -p "$work/extra"
cp "$here/init" "$work/extra/crashstates-init"
chmod 755 "$work/extra/crashstates-init"
for fs in $filesystems; do
	here=$pc initramfs "$fs" ""
	# The recordings' init goes beside the power-cut init, picked by rdinit=.
	(cd "$work/extra" && echo crashstates-init | cpio -o -H newc --quiet) >>"$work/initramfs-$fs.cpio"
done
echo "crashstates: seed $seed (rerun with --seed $seed), up to $subsets subsets an epoch;" \
	"guest, kernel $kver and initramfs ready in ${SECONDS}s"

# The recordings: each mode and size, over a file and creating one, with
# and without a background sync; the controls: zv_dumpdata with the sync
# (which catches it between its truncate and its write), and a replace
# without the directory's fsync.
plain=() background=()
for mode in default nosync; do
	for size in 4k 1m; do
		for how in replace create; do
			plain+=("$mode-$size-$how")
			background+=("$mode-$size-$how-bg")
		done
	done
done
# ZV_LAZY, which may leave a short file, where writeback is likeliest to
# catch one: 1 MiB, with the background sync.
plain+=(lazy-1m-replace)
background+=(lazy-1m-replace-bg lazy-1m-create-bg)
# The pieced save, durable, 1 MiB in 4 KiB pieces: the default's promise.
plain+=(pieces-1m-replace)
background+=(pieces-1m-create-bg)
# A group of 8 files of one size, durable, by one zv_replacecommitv:
# 4 KiB creating them, and 1 MiB over them with the sync, where writeback
# is likeliest to catch a file half written.
plain+=(group-4k-create)
background+=(group-1m-replace-bg)
plain+=(nodirsync-4k-replace nodirsync-1m-create)
background+=(dump-1m-replace-bg dump-4k-create-bg)

fs_mb=320
fs_size=$((fs_mb << 20))
boot_limit=600

# One guest: records the group $2 of file system $1, then builds and judges
# its states into $dir/results.
group() {
	local fs=$1 name=$1-$2 dir=$work/$1-$2 list=$3 sock npid qpid t0 status=0
	mkdir -p "$dir"
	truncate -s $((fs_mb + 1))M "$dir/disk.img"
	case $fs in
	ext4) mkfs.ext4 -q -F -b 4096 "$dir/disk.img" ${fs_mb}M ;;
	xfs) mkfs.xfs -q -f -d size=${fs_mb}m "$dir/disk.img" ;;
	btrfs) mkfs.btrfs -q -f -b ${fs_mb}m "$dir/disk.img" >/dev/null ;;
	esac
	cp --sparse=always "$dir/disk.img" "$dir/base.img"
	sock=$dir/nbd.sock
	nbdkit --exit-with-parent -f -U "$sock" --filter="$build/logwrites.so" file \
		file="$dir/disk.img" logfile="$dir/disk.log" &
	npid=$!
	for ((t0 = 0; t0 < 200; t0++)); do
		[ ! -S "$sock" ] || break
		sleep 0.05
	done
	[ -S "$sock" ] || { echo "$name: nbdkit did not start" >"$dir/failure"; return 0; }
	qemu-system-x86_64 -M pc,accel=tcg -cpu max -m 512 -smp 1 -nodefaults -no-user-config \
		-display none -no-reboot -bios /usr/share/qemu/qboot.rom -kernel "$kdir/vmlinux" \
		-initrd "$work/initramfs-$fs.cpio" -serial "file:$dir/serial.raw" \
		-append "console=ttyS0 quiet panic=-1 rdinit=/crashstates-init zvcs.fs=$fs zvcs.work=$list zvcs.mark=$fs_size zvcs.repeat=$repeat" \
		-drive "if=none,id=d,file=nbd:unix:$sock,format=raw,cache=writeback" \
		-device virtio-blk-pci,drive=d </dev/null >"$dir/qemu.out" 2>&1 &
	qpid=$!
	t0=$SECONDS
	while kill -0 "$qpid" 2>/dev/null && [ $((SECONDS - t0)) -lt $boot_limit ]; do
		sleep 0.2
	done
	kill -KILL "$qpid" 2>/dev/null || true
	wait "$qpid" 2>/dev/null || true
	kill -TERM "$npid" 2>/dev/null || true
	wait "$npid" 2>/dev/null || true
	tr -d '\r' <"$dir/serial.raw" >"$logs/$name.serial"
	if ! grep -q '^zvcs: done' "$logs/$name.serial"; then
		{
			echo "$name: the guest did not finish its recordings; its serial log:"
			tail -n 30 "$logs/$name.serial"
		} >"$dir/failure"
		return 0
	fi
	echo "crashstates: $name recorded in $((SECONDS - t0))s, log $(($(stat -c %s "$dir/disk.log") >> 20)) MiB"
	python3 "$here/states.py" --log "$dir/disk.log" --base "$dir/base.img" --disk "$dir/disk.img" \
		--fs "$fs" --fs-size "$fs_size" --guest "$build/zvpc-guest" --seed "$seed" \
		--subsets "$subsets" --tear "$tear" --jobs "$jobs" --work "$images" --out "$dir/states" \
		2>"$dir/states.err" || status=$?
	[ $status = 0 ] || { echo "$name: $(cat "$dir/states.err")" >"$dir/failure"; }
	cp "$dir/states" "$logs/$name.states" 2>/dev/null || true
	if [ -n "$keep" ]; then
		mv "$dir/base.img" "$logs/$name.base.img"
		mv "$dir/disk.log" "$logs/$name.log"
	fi
	rm -f "$dir/disk.img" "$dir/base.img" "$dir/disk.log"
}

logs=$build/logs
rm -rf "$logs"
mkdir -p "$logs"
groups=()
for fs in $filesystems; do
	for g in plain background; do
		declare -n ws=$g
		list=
		for w in "${ws[@]}"; do
			[[ $w =~ $pick ]] && list+=${list:+,}$w
		done
		unset -n ws
		[ -z "$list" ] || groups+=("$fs $g $list")
	done
done
[ ${#groups[@]} -gt 0 ] || { echo "crashstates: no recording matches $pick" >&2; exit 2; }
running=0
for g in "${groups[@]}"; do
	if [ $running -ge "$jobs" ]; then
		wait -n || true
		running=$((running - 1))
	fi
	# shellcheck disable=SC2086
	group $g &
	running=$((running + 1))
done
wait
echo "crashstates: ${#groups[@]} guests and their states in $(($(date +%s) - start))s"

# A state's verdict, as the power-cut stage gives it, where the recording
# had a file to start from. With none, no file is what a cut before the
# first return may leave, and after it a lost version: ZV_NOSYNC's and the
# controls' to lose.
# A group's state is judged by its oldest version $3 and its newest $7.
verdict() {
	local mode=${1/#pieces/default} state=$2 n=$3 R=$4 B=$5 first=$6
	if [ "$B" = 0 ] && [ "$state" = MISSING ]; then
		if [ -z "$R" ]; then
			echo "0 0 ok"
		else
			echo "0 1 $([[ $mode =~ ^(default|group)$ ]] && echo fail || echo ok)"
		fi
		return
	fi
	if [ "$mode" = group ]; then
		judge_group "$state" "$n" "$7" "$R" "$B" "$first"
	else
		judge "$mode" "$state" "$n" "$R" "$B" "$first"
	fi
}

failed=0
: >"$work/table"
for g in "${groups[@]}"; do
	read -r fs kind _ <<<"$g"
	f=$work/$fs-$kind/failure
	[ ! -s "$f" ] || { cat "$f"; failed=1; }
	s=$logs/$fs-$kind.states
	[ -s "$s" ] || continue
	while read -r name mode skind epoch R B first state n hi _; do
		[ "$R" != - ] || R=
		[ "$state" = WHOLE ] || n='' hi=''
		read -r broken lost v < <(verdict "$mode" "$state" "$n" "$R" "$B" "$first" "$hi")
		echo "$fs $name $broken $lost $v $state $skind $epoch"
	done <"$s" >>"$work/table"
done

# One row a file system and workload: its recordings (those with a failed
# state), states, broken and lost ones, failed ones, and the classes seen.
printf '\n%-6s %-22s %5s %6s %6s %6s %5s %4s  %s\n' fs workload recs failed states broken lost fail classes
awk '{ w = $2; sub(/[.][0-9]+$/, "", w); k = $1 " " w
	if (!(k in n)) order[++rows] = k
	n[k]++; b[k] += $3; l[k] += $4; f[k] += ($5 == "fail"); c[k, $6]++; cls[$6] = 1
	if (!seen[$1 " " $2]++) r[k]++
	if ($5 == "fail" && !bad[$1 " " $2]++) fr[k]++ }
	END { for (i = 1; i <= rows; i++) { k = order[i]; s = ""
		for (x in cls) if ((k, x) in c) s = s (s == "" ? "" : ",") x ":" c[k, x]
		print k, r[k], fr[k] + 0, n[k], b[k], l[k], f[k], s } }' "$work/table" >"$work/rows"
declare -A dump_broken=() dump_lost=() nodir_lost=()
while read -r fs w recs frecs n broken lost fails classes; do
	printf '%-6s %-22s %5d %6d %6d %6d %5d %4d  %s\n' "$fs" "$w" "$recs" "$frecs" "$n" "$broken" "$lost" "$fails" "$classes"
	case $w in
	dump-*)
		dump_broken[$fs]=$((${dump_broken[$fs]:-0} + broken))
		dump_lost[$fs]=$((${dump_lost[$fs]:-0} + lost))
		;;
	nodirsync-*) nodir_lost[$fs]=$((${nodir_lost[$fs]:-0} + lost)) ;;
	*) [ "$fails" = 0 ] || failed=1 ;;
	esac
done <"$work/rows"
echo "(the dump and nodirsync controls must show damage)"
want=0
for g in "${groups[@]}"; do
	read -r _ _ list <<<"$g"
	want=$((want + $(tr , '\n' <<<"$list" | wc -l) * repeat))
done
seen=$(awk '!seen[$1 " " $2]++' "$work/table" | wc -l)
[ "$seen" = "$want" ] || { echo "    $seen of $want recordings gave states"; failed=1; }
# zv_dumpdata must lose or break a returned version on every file system,
# and break one (torn, short, empty) on one at least. Whether a flush falls
# between its truncate and its write is a matter of timing, which ext4's
# flush of a file truncated and rewritten narrows further: one run in a few
# breaks none there.
any_broken=0
for fs in $filesystems; do
	[ "${dump_broken[$fs]:-0}" = 0 ] || any_broken=1
	if grep -q "^$fs dump-" "$work/rows" &&
		[ "$((${dump_broken[$fs]:-0} + ${dump_lost[$fs]:-0}))" = 0 ]; then
		echo "    $fs: no zv_dumpdata state was lost or broken: the states no longer catch what they should"
		failed=1
	fi
	if grep -q "^$fs nodirsync-" "$work/rows" && [ "${nodir_lost[$fs]:-0}" = 0 ]; then
		echo "    $fs: no state lost a version without the directory's fsync"
		failed=1
	fi
done
if grep -q " dump-" "$work/rows" && [ $any_broken = 0 ]; then
	echo "    no zv_dumpdata state was broken on any file system: the states no longer catch a torn file"
	failed=1
fi
if grep -q ' UNMOUNTABLE ' "$work/table"; then
	echo "crashstates: some states did not mount:"
	grep ' UNMOUNTABLE ' "$work/table" | head -n 5
	failed=1
fi
awk '$5 == "fail"' "$work/table" >"$logs/failures"
if [ -s "$logs/failures" ]; then
	echo
	echo "failed states (fs recording broken lost verdict state kind epoch), the first 20:"
	head -n 20 "$logs/failures"
fi
echo
echo "crashstates: seed $seed, $(($(date +%s) - start))s; logs in $logs"
[ $failed -eq 0 ] || { echo "crashstates: FAILED"; exit 1; }
echo "crashstates: passed"
