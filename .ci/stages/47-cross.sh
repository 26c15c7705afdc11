#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The suite cross-built with Clang and run under qemu-user: arm64 with 64 KiB
# pages (where qemu can give them: from 9 on it keeps the host's, and the
# stage says so), and s390x, which is big-endian. Debian's cross libraries and
# binutils only: no foreign dpkg architecture, and no gcc-N-TRIPLET, which
# conflicts with the gcc-multilib that 40-m32 needs. GoogleTest is built for
# each target from the system's source. The system calls of a load, a save
# and a replace are then read off qemu's own -strace.
#
# Left out, under qemu: the memory tests, since qemu passes no madvise on
# and /proc/self is qemu's, so neither huge pages nor resident sizes are the
# program's; the system call test, since strace sees qemu's calls (the
# check from -strace stands in for it); the tests that need a 32-bit size_t
# (40-m32 runs them).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

# Each target: its processor, Debian's name for it, its page size.
targets=("aarch64 arm64 65536" "s390x s390x 4096")
need gcc clang cmake make googletest qemu-user-static file libc6-dev-arm64-cross \
	binutils-aarch64-linux-gnu libc6-dev-s390x-cross binutils-s390x-linux-gnu
# The C++ cross libraries of the host's GCC version, which Clang picks up.
major=$(gcc -dumpversion | cut -d. -f1)
need "libgcc-$major-dev-arm64-cross" "libstdc++-$major-dev-arm64-cross" \
	"libgcc-$major-dev-s390x-cross" "libstdc++-$major-dev-s390x-cross"

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# Configures and builds source $1 in $2 for the triplet $3, run by the
# emulator command $4; further arguments go to CMake.
cross_cmake() {
	local src=$1 dir=$2 triplet=$3 emulator=$4 cpu=${3%%-*}
	shift 4
	cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZV_WERROR=ON \
		-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$cpu" \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_C_COMPILER_TARGET="$triplet" -DCMAKE_CXX_COMPILER_TARGET="$triplet" \
		-DCMAKE_AR="$(command -v "$triplet-ar")" -DCMAKE_RANLIB="$(command -v "$triplet-ranlib")" \
		-DCMAKE_NM="$(command -v "$triplet-nm")" -DCMAKE_OBJCOPY="$(command -v "$triplet-objcopy")" \
		-DCMAKE_READELF="$(command -v "$triplet-readelf")" \
		-DCMAKE_FIND_ROOT_PATH="/usr/$triplet" -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
		"$@" >/dev/null
	cmake --build "$dir" -j"$jobs" >/dev/null
}

# The calls between the markers in a qemu -strace log ("PID name(args) =
# result"), folded as the system call test folds them: the allocator's own
# calls left out, one name for each variant, the hint named; and the clock,
# which the host reads through the vDSO, unseen by strace, and qemu by a call.
strace_calls() {
	awk '/"zv-trace-begin"/ { on = 1; next } /"zv-trace-end"/ { exit }
		on && $2 ~ /^[a-z_0-9]+\(/ {
			name = $2; sub(/\(.*/, "", name)
			if (name ~ /^(mmap|munmap|brk|mremap|mprotect)$/) next
			if (name ~ /^(clock_gettime(64)?|gettimeofday)$/) next
			if (name ~ /^openat2?$/) name = "open"
			if (name ~ /^(newfstatat|fstatat64|statx)$/) name = "fstat"
			if (name == "fstatfs64") name = "fstatfs"
			if (name ~ /^rename/) name = "rename"
			if (name == "madvise") {
				if ($0 ~ /MADV_HUGEPAGE/) name = name "(huge pages)"
				else if ($0 ~ /MADV_POPULATE_WRITE/) name = name "(populate)"
				else next
			}
			printf "%s%s", sep, name; sep = " "
		}
		END { print "" }' "$1"
}

# Checks the calls that the trace helper, run by the emulator $2 from the
# build $1, makes for "$3" (op and size) against $4, every call in its order
# (for a replace: the file synced before its name, or under ZV_NOSYNC
# written out, under ZV_LAZY neither, and the directory synced after the
# rename). Every
# open must set close-on-exec.
check_calls() {
	local dir=$1 emulator=$2 op=${3% *} size=${3#* } want=$4 got
	local file=$dir/trace-data log=$dir/trace-log
	rm -f "$file"
	[ "$op" != load ] || truncate -s "$size" "$file"
	# shellcheck disable=SC2086 # the emulator's command line, split
	$emulator -strace "$dir/tests/zv_trace_helper" "$op" "$file" "$size" 2>"$log" ||
		{ echo "cross: $op of $size bytes failed" >&2; return 1; }
	if sed -n '/"zv-trace-begin"/,/"zv-trace-end"/p' "$log" | grep 'open' | grep -v O_CLOEXEC >&2; then
		echo "cross: $op of $size bytes: an open without O_CLOEXEC" >&2
		return 1
	fi
	got=$(strace_calls "$log")
	# Where this qemu cannot move the program's break (qemu 10's arm64),
	# glibc carves blocks out of a mapped heap, never mappings of their own,
	# and the library rightly hints none: the hints are left out of both.
	if awk '$2 ~ /^brk\(0x/ { a = $2; sub(/^brk\(/, "", a); sub(/\)$/, "", a); f += a != $4 }
		END { exit !f }' "$log"; then
		got=$(tr ' ' '\n' <<<"$got" | grep -v '^madvise' | xargs)
		want=$(tr ' ' '\n' <<<"$want" | grep -v '^madvise' | xargs)
		unmoved=1
	fi
	[ "$got" = "$want" ] || { echo "cross: $op of $size bytes: \"$got\", not \"$want\"" >&2; return 1; }
}

# The system call test's table, for the library's hints on glibc, and for
# a replace of a new file by its unnamed route.
load="open fstat read close"
populated="open fstat madvise(populate) read close"
huge="open fstat madvise(huge pages) read close"
calls=("load 0=$load" "load 1=$load" "load 4096=$load" "load 65536=$load"
	"load 131071=$load" "load 262144=$populated" "load 2097151=$populated"
	"load 2097152=$huge" "load 33554431=$huge" "load 33554432=$huge" "load 67108869=$huge"
	"save 0=open close" "save 1=open write close" "save 4096=open write close"
	"save 1048576=open write close" "save 67108864=open write close"
	"replace 4096=open fstat open write fstatfs fsync linkat close rename fsync close"
	"replace-nosync 4096=open fstat open write sync_file_range linkat close rename close"
	"replace-lazy 4096=open fstat open write linkat close rename close")

for t in "${targets[@]}"; do
	read -r cpu arch page <<<"$t"
	start=$SECONDS
	triplet=$cpu-linux-gnu
	qemu=qemu-$cpu-static
	command -v "$qemu" >/dev/null || qemu=qemu-$cpu
	# qemu from 9 on keeps the host's page size whatever -p says.
	if "$qemu" -p "$page" -version 2>&1 | grep -q 'cannot change host page size'; then
		echo "cross $arch: this qemu cannot give $page-byte pages; run with the host's, $(getconf PAGESIZE)"
		page=$(getconf PAGESIZE)
	fi
	emulator="$qemu;-L;/usr/$triplet;-p;$page"
	gtest=$PWD/build-cross-$arch-gtest
	if [ ! -e "$gtest/root/include/gtest/gtest.h" ]; then
		cross_cmake /usr/src/googletest "$gtest" "$triplet" "$emulator" -DBUILD_GMOCK=OFF \
			-DCMAKE_INSTALL_PREFIX="$gtest/root"
		cmake --install "$gtest" >/dev/null
	fi
	dir=build-cross-$arch
	cross_cmake . "$dir" "$triplet" "$emulator" -DZV_BUILD_BENCHMARKS=OFF \
		-DCMAKE_PREFIX_PATH="$gtest/root"
	file -L "$dir/tests/zv_tests" | grep -q "$(case $cpu in aarch64) echo ARM aarch64 ;; s390x) echo S/390 ;; esac)" ||
		{ echo "cross: $dir is not built for $cpu" >&2; exit 1; }
	ctest --test-dir "$dir" --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" \
		-LE memory -E '^Syscalls\.'
	skipped_tests "$dir" | sed "s/^/cross $arch: skipped /"

	unmoved=
	for c in "${calls[@]}"; do
		check_calls "$dir" "${emulator//;/ }" "${c%%=*}" "${c#*=}"
	done
	echo "cross $arch: the calls of ${#calls[@]} loads, saves and replaces as expected"
	[ -z "$unmoved" ] || echo "cross $arch: the loads' hints left out: this qemu cannot move the" \
		"program's break, so no block has a mapping of its own"
	echo "cross $arch: left out: the memory tests (qemu passes no madvise on, and" \
		"/proc/self is qemu's) and the system call test (strace sees qemu; -strace above)"
	echo "cross $arch ($page-byte pages): $((SECONDS - start))s"
done
echo "cross: ${SECONDS}s"
