#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Power cuts under QEMU. Each lane (file system x disk x mode) boots Debian's
# own kernel again and again on one disk: a boot mounts the disk, says what
# the file holds after the last cut, and starts the next writer, which the
# host cuts at a random moment (kill -9 of nbdkit, then of QEMU). Fails on a
# lost or broken file under zv_replacedata's default, on a torn file under
# ZV_NOSYNC, on a lost, broken or replaced file under ZV_EXCL, and when the
# controls stop seeing damage. Lanes *-suite run
# the replace and load suites in the guest instead (README.md).
#
#   run.sh [--cuts N] [--side-cuts N] [--control-cuts N] [--time SECONDS]
#          [--jobs N] [--deadline SECONDS] [--seed N] [--lanes REGEX] [--build DIR]
#
# --cuts (20) is the least number of cuts in each lane of the default and
# of the pieced save (ZV_EXCL's too),
# --side-cuts (as many) that of the ZV_NOSYNC and zv_dumpdata lanes, whose
# damage shows in most cuts, --control-cuts (5) that of the bare disk's
# controls. With --time, a lane goes on past its least, up to twice it, while
# the boots measured so far say that every lane's least still ends within
# that many seconds of the start: the cut count comes from the time there is.
# The run fails if the deadline comes first (by default about twice the time
# the least cuts take on idle cores, plus --time). At most 4 guests run at a
# time (--jobs, 4). The seed
# picks the moments of the cuts; the timing of guests still differs between
# runs. Needs root only to install what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

cuts=20
side_cuts=
control_cuts=5
jobs=4
deadline=
budget=
seed=
lanes=.
build=$top/build-powercut
window=4000 # ms after the writer starts within which the power goes
boot_limit=120   # s for a boot to start its writer or end
suite_limit=1200 # s for the suites' boot
while [ $# -gt 0 ]; do
	case $1 in
	--cuts) cuts=$2 ;;
	--side-cuts) side_cuts=$2 ;;
	--control-cuts) control_cuts=$2 ;;
	--jobs) jobs=$2 ;;
	--deadline) deadline=$2 ;;
	--time) budget=$2 ;;
	--seed) seed=$2 ;;
	--lanes) lanes=$2 ;;
	--build) build=$2 ;;
	*)
		sed -n '/^#   run.sh/,/^#$/p' "$0" >&2
		exit 2
		;;
	esac
	shift 2
done
[ "$jobs" -le "$(nproc)" ] || jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
# About twice what the cuts take on this many idle cores.
deadline=${deadline:-$((cuts * 250 / jobs + 300 + ${budget:-0}))}
seed=${seed:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}
echo "powercut: seed $seed (rerun with --seed $seed), at least $cuts cuts a lane" \
	"${budget:+(up to $((2 * cuts)) within ${budget}s) }$jobs guests at a time, deadline ${deadline}s"
start=$(date +%s)
end=$((start + deadline))

. "$top/.ci/lib.sh"
need qemu-system-x86 busybox-static kmod cpio e2fsprogs xfsprogs btrfs-progs nbdkit xz-utils zstd \
	cmake make g++ gcc googletest libgtest-dev
qboot=/usr/share/qemu/qboot.rom
[ -s "$qboot" ] || { echo "powercut: no $qboot" >&2; exit 1; }

mkdir -p "$build/cache"
work=$(mktemp -d "${TMPDIR:-/tmp}/zvpc.XXXXXX")
logs=$build/logs
rm -rf "$logs"
mkdir -p "$logs"

# Every QEMU and nbdkit that a lane starts is listed in its pids file, so
# that whatever stops the run ends them.
cleanup() {
	local f pid
	trap - EXIT INT TERM
	for pid in $(jobs -p); do
		kill -TERM "$pid" 2>/dev/null || true
	done
	for f in "$work"/*/pids; do
		[ -e "$f" ] || continue
		while read -r pid; do
			kill -KILL "$pid" 2>/dev/null || true
		done <"$f"
	done
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The library, static, and the guest program linked against it.
build_guest() {
	local werror=
	[ "${ZV_WERROR:-}" != ON ] || werror=-Werror
	cmake -S "$top" -B "$build/lib" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
		-DZV_BUILD_TESTS=OFF -DZV_BUILD_EXAMPLES=OFF -DZV_BUILD_BENCHMARKS=OFF -DZV_INSTALL=OFF >/dev/null
	cmake --build "$build/lib" --target zv -j "$jobs" >/dev/null
	${CC:-cc} -O2 -Wall -Wextra $werror -I"$top/include" -c "$here/guest.c" -o "$build/guest.o"
	${CXX:-c++} -static -o "$build/zvpc-guest" "$build/guest.o" "$build/lib/libzv.a"
}

# The replace and load suites that this tree has, linked statically for the
# guest, built as the main CI build is (no build type).
suites=()
for t in zv_tests zv_undumpfd_tests zv_replace_tests zv_replace_seam_tests; do
	! grep -Eq "zv_add_test\(${t}[ )]" "$top/tests/CMakeLists.txt" || suites+=("$t")
done
build_suites() {
	cmake -S "$top" -B "$build/tests" -DBUILD_SHARED_LIBS=OFF \
		-DZV_BUILD_TESTS=ON -DZV_BUILD_EXAMPLES=OFF -DZV_BUILD_BENCHMARKS=OFF -DZV_INSTALL=OFF \
		-DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
	# glibc warns that a static getaddrinfo (in GoogleTest) needs its
	# shared libraries at run time; the suites resolve no names.
	cmake --build "$build/tests" --target "${suites[@]}" -j "$jobs" >"$build/tests.log" 2>&1 ||
		{ cat "$build/tests.log" >&2; return 1; }
}

kernel_package() {
	apt-cache depends linux-image-amd64 2>/dev/null |
		awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

kernel_download() {
	(cd "$kdir" && apt-get download -q -o APT::Sandbox::User=root "$1" >/dev/null)
}

# Debian's kernel that linux-image-amd64 names, downloaded once into the
# cache and unpacked there, with the uncompressed vmlinux cut out of its
# bzImage (booting that through its PVH entry spares the kernel unpacking
# itself under TCG): xz on Debian 12, zstd on Debian 13.
kernel_get() {
	local pkg deb off image
	pkg=$(kernel_package)
	[ -n "$pkg" ] || { apt-get update -qq && pkg=$(kernel_package); }
	kver=${pkg#linux-image-}
	kdir=$build/cache/$pkg
	[ -s "$kdir/vmlinux" ] && return 0
	rm -rf "$build/cache"/linux-image-*
	mkdir -p "$kdir"
	# Lists older than the archive name a version it no longer has.
	kernel_download "$pkg" || { apt-get update -qq && kernel_download "$pkg"; }
	deb=$(echo "$kdir"/*.deb)
	dpkg-deb -x "$deb" "$kdir/root"
	rm -f "$deb"
	# Only file systems, their libraries and the virtio disk are booted.
	# Under /lib on Debian 12; on Debian 13 under /usr/lib, which /lib
	# links to on its systems, and compressed.
	[ -e "$kdir/root/lib" ] || ln -s usr/lib "$kdir/root/lib"
	find "$kdir/root/lib/modules/$kver/kernel/" -name '*.ko*' |
		grep -Ev "/kernel/(fs|lib|crypto|arch)/|/drivers/(virtio|block)/" | xargs rm -f
	depmod -b "$kdir/root" "$kver"
	image=$kdir/root/boot/vmlinuz-$kver
	off=$({ LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$image" || true; } | head -n 1 | cut -d: -f1)
	if [ -n "$off" ]; then
		# xz stops reading at the stream's end, so tail's broken pipe is no fault.
		xz -dc --single-stream < <(tail -c +$((off + 1)) "$image") >"$kdir/vmlinux.part"
	else
		off=$({ LC_ALL=C grep -obUaP '\x28\xb5\x2f\xfd' "$image" || true; } | head -n 1 | cut -d: -f1)
		[ -n "$off" ] || { echo "powercut: no xz or zstd stream in vmlinuz-$kver" >&2; return 1; }
		# zstd takes what follows the frame for a frame of its own and
		# fails on it, once the kernel is written: the ELF check below judges.
		tail -c +$((off + 1)) "$image" | zstd -dcq >"$kdir/vmlinux.part" 2>/dev/null || true
	fi
	[ "$(head -c 4 "$kdir/vmlinux.part" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
		{ echo "powercut: no ELF kernel in vmlinuz-$kver" >&2; return 1; }
	mv "$kdir/vmlinux.part" "$kdir/vmlinux"
}

# The modules $3... and those they need, in load order, unpacked into
# $1/lib/modules for busybox's insmod; their names appended to the file $2.
modules_into() {
	local dir=$1 list=$2 m a
	shift 2
	for m in "$@"; do
		modprobe -d "$kdir/root" -S "$kver" --show-depends "$m"
	done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r m; do
		a=$(basename "$m")
		case $m in
		*.xz) a=${a%.xz}; xz -dc "$m" >"$dir/lib/modules/$a" ;;
		*.zst) a=${a%.zst}; zstd -dcq "$m" >"$dir/lib/modules/$a" ;;
		*) cp "$m" "$dir/lib/modules/" ;;
		esac
		echo "$a" >>"$list"
	done
}

# An uncompressed initramfs for file system $1 (none: the bare disk) with
# busybox, the guest program and only the modules it needs, in load order;
# with $2 "suite", the static suites too.
initramfs() {
	local fs=$1 dir=$work/initramfs-$1$2 a t
	mkdir -p "$dir"/{bin,lib/modules,proc,sys,dev,mnt,tmp}
	cp /bin/busybox "$build/zvpc-guest" "$dir/bin/"
	if [ "$2" = suite ]; then
		for t in "${suites[@]}"; do
			strip -o "$dir/bin/$t" "$build/tests/tests/$t"
		done
	fi
	for a in $(busybox --list); do
		[ "$a" = busybox ] || ln -s busybox "$dir/bin/$a"
	done
	cp "$here/init" "$dir/init"
	chmod 755 "$dir/init"
	modules_into "$dir" "$dir/modules" virtio_pci virtio_blk $([ "$fs" = none ] || echo "$fs")
	(cd "$dir" && find . | cpio -o -H newc --quiet) >"$work/initramfs-$fs$2.cpio"
	rm -rf "$dir"
}

all=()
for fs in btrfs xfs ext4; do
	for disk in raw cache; do
		for mode in default pieces excl group nosync dump; do
			all+=("$fs-$disk-$mode")
		done
	done
done
# The suites first and the short controls last, for the guests to end
# together.
all=(ext4-raw-suite xfs-raw-suite btrfs-raw-suite "${all[@]}" none-cache-direct none-cache-dsync)
run=()
for name in "${all[@]}"; do
	[[ $name =~ $lanes ]] && run+=("$name")
done
[ ${#run[@]} -gt 0 ] || { echo "powercut: no lane matches $lanes" >&2; exit 2; }

SECONDS=0
build_guest
kernel_get
for fs in ext4 xfs btrfs none; do
	initramfs "$fs" ""
done
if [[ " ${run[*]} " == *-suite\ * ]]; then
	build_suites
	for fs in ext4 xfs btrfs; do
		initramfs "$fs" suite
	done
fi
echo "powercut: guest, kernel $kver and initramfs ready in ${SECONDS}s"

# The least number of cuts of lane $1 (fs-disk-mode).
least() {
	local fs disk mode
	IFS=- read -r fs disk mode <<<"$1"
	if [ "$fs" = none ]; then
		echo "$control_cuts"
	elif [[ $mode =~ ^(default|pieces|excl|group)$ ]]; then
		echo "$cuts"
	else
		echo "${side_cuts:-$cuts}"
	fi
}

# What the time taken so far tells: each boot's seconds in $work/boots, and
# the boots of every lane's least not yet done (a suite's boot taken for
# suite_boots of them) in $work/owed, one number a line.
suite_boots=25
owed() {
	local name
	for name in "${run[@]}"; do
		if [[ $name == *-suite ]]; then
			echo $suite_boots
		else
			echo $(($(least "$name") + 1))
		fi
	done >"$work/owed"
}
# Whether a lane may take one more cut past its least: the boots still owed,
# at the mean time of a boot so far (5 s before any), spread over the
# guests, end within the time given, this one's boot included.
spare_time() {
	[ -n "$budget" ] || return 1
	awk -v now="$(date +%s)" -v end="$((start + budget))" -v jobs="$jobs" \
		'FILENAME ~ /boots$/ { t += $1; n++; next } { owed += $1 }
		END { mean = n ? t / n : 5; exit !(now + (owed / jobs + 1) * mean <= end) }' \
		"$work/boots" "$work/owed"
}

# One lane: $1 is fs-disk-mode, $2 its number (for its share of the seed).
lane() {
	local name=$1 fs disk mode dir=$work/$1 n k want R B first state hi verdict log prev what t
	IFS=- read -r fs disk mode <<<"$name"
	want=$(least "$name")
	mkdir -p "$dir"
	: >"$dir/pids"
	: >"$dir/results"
	RANDOM=$((seed * 64 + $2))
	truncate -s 320M "$dir/disk.img"
	case $fs in
	ext4) mkfs.ext4 -q -F -b 4096 "$dir/disk.img" ;;
	xfs) mkfs.xfs -q -f "$dir/disk.img" ;;
	btrfs) mkfs.btrfs -q -f "$dir/disk.img" >/dev/null ;;
	esac
	if [ "$mode" = suite ]; then
		suite_lane
		return
	fi
	R='' B='' first=''
	for ((k = 1; ; k++)); do
		log=$dir/boot-$k.log
		if [ "$(date +%s)" -ge "$end" ]; then
			echo "deadline" >"$dir/stopped"
			break
		fi
		what="cut"
		if [ $k -gt "$want" ] && { [ $k -gt $((2 * want)) ] || ! spare_time; }; then
			what=last
		fi
		t=$(date +%s)
		boot "$k" $what || {
			echo "boot $k: $(cat "$dir/why")" >"$dir/stopped"
			{
				echo "--- $name: boot $k: $(cat "$dir/why"); its serial log:"
				show "$log"
			} >>"$dir/failure.log"
			break
		}
		echo $(($(date +%s) - t)) >>"$work/boots"
		# One boot of the least owed less.
		[ $k -gt $((want + 1)) ] || echo -1 >>"$work/owed"
		if [ $k -gt 1 ]; then
			if [ "$mode" = excl ]; then
				read -r state n verdict < <(judge_excl "$log" "$R" "$B" "$first")
				[ "$n" != - ] || n=
			elif [ "$mode" = group ]; then
				state=$(sed -n 's/^zvpc: state \([A-Z]*\).*/\1/p' "$log")
				read -r n hi < <(sed -n 's/^zvpc: state WHOLE \([0-9]* [0-9]*\)$/\1/p' "$log") || true
				verdict=$(judge_group "$state" "$n" "$hi" "$R" "$B" "$first")
			else
				state=$(sed -n 's/^zvpc: state \([A-Z]*\).*/\1/p' "$log")
				n=$(sed -n 's/^zvpc: state WHOLE \([0-9]*\)$/\1/p' "$log")
				verdict=$(judge "$mode" "$state" "$n" "$R" "$B" "$first")
			fi
			echo "$((k - 1)) $state ${n:--} ${R:--} $verdict" >>"$dir/results"
			if [[ " $verdict " == *" fail "* ]]; then
				echo "$name: cut $((k - 1)) left $state${n:+ $n} (last returned: ${R:-none}, base $B)" >>"$dir/failures"
				[ -e "$dir/failure.log" ] || {
					echo "--- $name: cut $((k - 1)), the cut boot's serial log, then the next boot's:"
					show "$prev"
					show "$log"
				} >"$dir/failure.log"
			fi
		fi
		B=$(sed -n 's/^zvpc: base \([0-9]*\)$/\1/p' "$log")
		R=$(sed -n 's/^zvpc: returned \([0-9]*\)$/\1/p' "$log" | tail -n 1)
		first=$((k * 1000000 + 1))
		prev=$log
		[ "$what" != last ] || break
	done
	lane_end
}

# Keeps what the lane found and saw, and drops its disk.
lane_end() {
	local log
	cp "$dir/results" "$logs/$name.results"
	[ ! -e "$dir/stopped" ] || cp "$dir/stopped" "$logs/$name.stopped"
	[ ! -e "$dir/skips" ] || cp "$dir/skips" "$logs/$name.skips"
	cat "$dir/failures" "$dir/failure.log" 2>/dev/null >"$logs/$name.failures" || true
	for log in "$dir"/boot-*.log; do
		[ ! -e "$log" ] || cp "$log" "$logs/$name.${log##*/}"
	done
	rm -rf "$dir"
}

# The suites in one boot: a results line for each run of a suite ("suite
# user proc exit passed skipped failed"), and one for each skipped test in
# $dir/skips with its reason.
suite_lane() {
	log=$dir/boot-1.log
	local ok=0
	boot 1 suite || ok=$?
	echo -$suite_boots >>"$work/owed"
	if [ $ok -ne 0 ]; then
		echo "boot 1: $(cat "$dir/why")" >"$dir/stopped"
		{
			echo "--- $name: $(cat "$dir/why"); its serial log:"
			cat "$log"
		} >"$dir/failure.log"
	fi
	awk -v skips="$dir/skips" '
		/^zvpc: suite exit / { print run, $4, passed + 0, skipped + 0, failed + 0; run = ""; next }
		/^zvpc: suite / { run = $3 " " $5 " " $6; passed = skipped = failed = 0; why = ""; next }
		run == "" { next }
		/^\[  PASSED  \] [0-9]+ test/ { passed = $4 }
		/: Skipped$/ { on = 1; why = ""; next }
		/^\[  SKIPPED \] .*\(/ { skipped++; print run, $4 ": " why >skips; on = 0; next }
		/^\[  FAILED  \] .*\(/ { failed++ }
		on { why = why (why == "" ? "" : " ") $0 }
		END { if (run != "") print run, "none", passed + 0, skipped + 0, failed + 0 }' "$log" >"$dir/results"
	if awk '$4 != "0" { bad = 1 } END { exit !bad }' "$dir/results"; then
		{
			echo "--- $name: a suite failed; its part of the serial log:"
			# GoogleTest's diffs of binary contents left out.
			awk '/^zvpc: suite / && !/ exit / { part = "" }
				/^([-+@ ]|With diff:|  Which is:)/ { next }
				{ part = part substr($0, 1, 200) "\n" }
				/^zvpc: suite exit [^0]/ { printf "%s", part }' "$log"
		} >>"$dir/failure.log"
	fi
	lane_end
}

# A serial log, its run of returned lines cut to the last three.
show() {
	awk '/^zvpc: returned/ { r[++n] = $0; next }
		{ flush(); print }
		function flush() { if (n > 3) print "  [" n - 3 " returned lines]"; for (i = (n > 3 ? n - 2 : 1); i <= n; i++) print r[i]; n = 0 }
		END { flush() }' "$1"
}

# Boots the lane's guest once ($1: boot number, $2: cut, last or suite) and, for a
# cut, kills it at a random moment after its writer started. Fails, with the
# reason in $dir/why, when the guest reports an error or takes too long.
boot_once() {
	local k=$1 what=$2 qpid npid='' sock=$dir/nbd.sock drive t0 delay ready over limit=$boot_limit
	[ "$what" != suite ] || limit=$suite_limit
	: >"$log.raw"
	drive=file=$dir/disk.img,format=raw,cache=none
	if [ "$disk" = cache ]; then
		rm -f "$sock"
		TMPDIR=$dir nbdkit --exit-with-parent -f -U "$sock" --filter=cache file file="$dir/disk.img" &
		npid=$!
		echo "$npid" >>"$dir/pids"
		for ((t0 = 0; t0 < 200; t0++)); do
			[ ! -S "$sock" ] || break
			sleep 0.05
		done
		[ -S "$sock" ] || { echo "nbdkit did not start" >"$dir/why"; return 1; }
		drive=file=nbd:unix:$sock,format=raw,cache=writeback
	fi
	qemu-system-x86_64 -M pc,accel=tcg -cpu max -m 512 -smp 1 -nodefaults -no-user-config \
		-display none -no-reboot -bios "$qboot" -kernel "$kdir/vmlinux" \
		-initrd "$work/initramfs-$fs$([ "$what" != suite ] || echo suite).cpio" -serial "file:$log.raw" \
		-append "console=ttyS0 quiet panic=-1 zvpc.fs=$fs zvpc.mode=$mode zvpc.boot=$k zvpc.last=$([ "$what" = cut ] && echo 0 || echo 1)" \
		-drive "if=none,id=d,$drive" -device virtio-blk-pci,drive=d </dev/null >"$dir/qemu.out" 2>&1 &
	qpid=$!
	echo "$qpid" >>"$dir/pids"
	# The raw disk's control is cut once its write has returned.
	ready='^zvpc: writing'
	[ "$fs" != none ] || ready='^zvpc: returned'
	t0=$(date +%s)
	while :; do
		if grep -q '^zvpc: error' "$log.raw"; then
			grep '^zvpc: error' "$log.raw" | head -n 1 >"$dir/why"
			break
		fi
		if ! kill -0 "$qpid" 2>/dev/null; then
			wait "$qpid" || true
			case $what in
			last) over='^zvpc: state' ;;
			suite) over='^zvpc: suite exit' ;;
			*) over= ;;
			esac
			[ -n "$over" ] && grep -q "$over" "$log.raw" && { end_disk "$npid"; return 0; }
			echo "QEMU stopped: $(head -c 300 "$dir/qemu.out")" >"$dir/why"
			break
		fi
		if [ "$what" = cut ] && grep -q "$ready" "$log.raw"; then
			delay=$((RANDOM * window / 32768))
			sleep "$((delay / 1000)).$(printf %03d $((delay % 1000)))"
			[ -z "$npid" ] || kill -KILL "$npid"
			kill -KILL "$qpid"
			wait "$qpid" 2>/dev/null || true
			end_disk "$npid"
			grep -q '^zvpc: writer not cut' "$log.raw" || return 0
			echo "the writer ended before the cut" >"$dir/why"
			return 1
		fi
		if [ $(($(date +%s) - t0)) -ge "$limit" ]; then
			echo "no progress within ${limit}s" >"$dir/why"
			break
		fi
		sleep 0.05
	done
	kill -KILL "$qpid" 2>/dev/null || true
	wait "$qpid" 2>/dev/null || true
	end_disk "$npid"
	return 1
}

# Boots once, leaving the serial log in $log with Unix line ends, less a
# last line that the cut left unfinished.
boot() {
	local status=0
	boot_once "$@" || status=$?
	tr -d '\r' <"$log.raw" >"$log"
	rm -f "$log.raw"
	[ -z "$(tail -c 1 "$log")" ] || sed -i '$d' "$log"
	return $status
}

end_disk() {
	[ -n "$1" ] || return 0
	kill -KILL "$1" 2>/dev/null || true
	wait "$1" 2>/dev/null || true
}

# A cut's outcome: "BROKEN LOST VERDICT", where BROKEN is 1 when the file
# is not a whole version, LOST is 1 when the version that had returned last
# (or the base, before any returned) is gone, and VERDICT is ok, or fail
# where the mode must not show that. $2 state, $3 version, $4 last returned,
# $5 the cut boot's base version, $6 its first written version.
judge() {
	local mode=$1 state=$2 n=${3:-0} R=$4 B=${5:-0} first=$6 broken=0 lost=0 odd=0 fail=0
	[ "$state" = WHOLE ] || broken=1
	if [ -n "$R" ]; then
		[ $broken = 0 ] && [ "$n" -ge "$R" ] || lost=1
		[ $broken = 1 ] || [ "$n" -le $((R + 1)) ] || odd=1
	else
		[ $broken = 0 ] && [ "$n" -ge "$B" ] || lost=1
		[ $broken = 1 ] || [ "$n" -le "$first" ] || odd=1
	fi
	case $mode in
	# pieces: the durable save in 4 KiB pieces through zv_replaceopen.
	default | pieces | dsync) [ $broken$lost$odd = 000 ] || fail=1 ;;
	# Atomic: the old or the new file; or the new name and size without
	# the data, EMPTY (xfs, btrfs) or BLANK, all zeros (ext4); never torn.
	nosync) [ $odd = 0 ] && [[ $state =~ ^(WHOLE|EMPTY|BLANK)$ ]] || fail=1 ;;
	# ZV_LAZY: as ZV_NOSYNC, or the new name with a prefix of its data,
	# SHORT or ZEROS; never a mix of two versions.
	lazy) [ $odd = 0 ] && [[ $state =~ ^(WHOLE|EMPTY|BLANK|SHORT|ZEROS)$ ]] || fail=1 ;;
	# A bare O_DIRECT write that was never flushed must be gone.
	direct) [ $lost = 1 ] || fail=1 ;;
	esac
	echo "$broken $lost $([ $fail = 0 ] && echo ok || echo fail)"
}

# A group's cut or state, its files judged as the default's file: "BROKEN
# LOST VERDICT". $1 is the state, WHOLE where every file is whole, $2 the
# oldest version its files hold, $3 the newest; then judge's R, B and FIRST.
judge_group() {
	local broken lost verdict newest
	read -r broken lost verdict < <(judge default "$1" "$2" "$4" "$5" "$6")
	read -r _ _ newest < <(judge default "$1" "${3:-$2}" "$4" "$5" "$6")
	[ "$newest" = ok ] || verdict=fail
	echo "$broken $lost $verdict"
}

# An exclusive lane's cut, from the names its next boot found ($1, that
# boot's log): "STATE N BROKEN LOST VERDICT NAMES". Each v.K must hold
# version K whole (else BROKEN, and STATE says what it holds: REPLACED for
# another version whole); the newest that returned ($2), or the base ($3)
# before any did, must be there whole (else LOST); the one in flight may be
# absent; none newer ($4 is the cut boot's first version), nor a stray name.
# NAMES counts the temporary names left: a cut between a commit's link and
# its rename leaves one, as a killed process may, so they are counted, not
# failed.
judge_excl() {
	awk -v R="$2" -v B="${3:-0}" -v first="$4" '
		$2 == "file" {
			k = substr($3, 3) + 0; got[k] = 1
			if ($4 == "WHOLE" && $5 + 0 == k) { whole[k] = 1; next }
			broken = 1
			if (state == "") state = $4 == "WHOLE" ? "REPLACED" : $4
		}
		$2 == "temporary" { names++ }
		$2 == "stray" { odd = 1 }
		END {
			keep = R != "" ? R : B; newest = R != "" ? R + 1 : first
			for (k in got) if (k + 0 > newest) odd = 1
			lost = !(keep in whole)
			if (state == "") state = lost ? "MISSING" : "WHOLE"
			print state, (lost ? "-" : keep), broken + 0, lost, (broken || lost || odd ? "fail" : "ok"), names + 0
		}' "$1"
}

: >"$work/boots"
owed
running=0
for name in "${run[@]}"; do
	if [ $running -ge "$jobs" ]; then
		wait -n || true
		running=$((running - 1))
	fi
	for ((i = 0; i < ${#all[@]}; i++)); do
		[ "${all[i]}" != "$name" ] || break
	done
	lane "$name" "$i" &
	running=$((running + 1))
done
wait
echo "powercut: ${#run[@]} lanes in $(($(date +%s) - start))s"

# The table, the failures' logs, and the verdict.
failed=0
dump_broken=0
# names: the temporary names the cuts left, where the lane looks for them.
printf '\n%-6s %-5s %-8s %5s %7s %5s %5s  %s\n' fs disk mode cuts broken lost names states
for name in "${run[@]}"; do
	IFS=- read -r fs disk mode <<<"$name"
	[ "$mode" != suite ] || continue
	r=$logs/$name.results
	[ -e "$r" ] || : >"$r"
	read -r n broken lost fails names < <(awk '{ n++; b += $5; l += $6; f += ($7 == "fail") }
		NF >= 8 { t += $8; looked = 1 } END { print n + 0, b + 0, l + 0, f + 0, looked ? t : "-" }' "$r")
	states=$(awk '{ c[$2]++ } END { for (s in c) printf "%s%s %d", (k++ ? ", " : ""), s, c[s] }' "$r")
	printf '%-6s %-5s %-8s %5d %7d %5d %5s  %s\n' "$fs" "$disk" "$mode" "$n" "$broken" "$lost" "$names" "$states"
	[ "$mode" != dump ] || dump_broken=$((dump_broken + broken))
	want=$(least "$name")
	if [ "$fails" -gt 0 ]; then
		failed=1
	fi
	if [ "$n" -lt "$want" ]; then
		echo "    $name: $n of $want cuts: $(cat "$logs/$name.stopped" 2>/dev/null || echo "the lane stopped")"
		failed=1
	fi
done
if [[ " ${run[*]} " == *-suite\ * ]]; then
	printf '\n%-6s %-22s %-5s %-8s %5s %7s %6s %4s\n' fs suite user /proc passed skipped failed exit
	for name in "${run[@]}"; do
		[[ $name == *-suite ]] || continue
		r=$logs/$name.results
		[ -s "$r" ] || { echo "    $name: no suite ran: $(cat "$logs/$name.stopped" 2>/dev/null)"; failed=1; continue; }
		while read -r suite user proc status passed skipped fails; do
			printf '%-6s %-22s %-5s %-8s %5d %7d %6d %4s\n' "${name%%-*}" "$suite" "$user" "$proc" \
				"$passed" "$skipped" "$fails" "$status"
			[ "$status" = 0 ] || failed=1
		done <"$r"
		[ "$(wc -l <"$r")" -eq $((${#suites[@]} * 4)) ] || { echo "    $name: not every suite ran"; failed=1; }
	done
	echo
	echo "skipped (file systems: test as user, with or without /proc: reason):"
	for name in "${run[@]}"; do
		[ ! -s "$logs/$name.skips" ] || sed "s/^/${name%%-*} /" "$logs/$name.skips"
	done | awk '{ fs = $1; t = $5; sub(/:$/, "", t); key = t " as " $3 ", " $4 " /proc: "
		$1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); key = key $0
		if (!(key in seen)) order[++n] = key; seen[key] = seen[key] (seen[key] == "" ? "" : ",") fs }
		END { for (i = 1; i <= n; i++) print "  " seen[order[i]] ": " order[i] }'
fi
for f in "$logs"/*.failures; do
	[ -s "$f" ] || continue
	echo
	head -c 20000 "$f"
done
if [[ " ${run[*]} " == *-dump\ * ]] && [ $dump_broken -eq 0 ]; then
	echo "powercut: no zv_dumpdata cut left a broken file: the cuts no longer catch what they should"
	failed=1
fi
echo
echo "powercut: seed $seed, $(($(date +%s) - start))s; logs in $logs"
[ $failed -eq 0 ] || { echo "powercut: FAILED"; exit 1; }
echo "powercut: passed"
