# SPDX-License-Identifier: MIT
# Sourced by the benchmarks that run on loop-mounted images, from the top of
# the tree. bench_setup TARGET PREFIX SIZE FS... builds TARGET into $build
# ($ZV_BENCH_BUILD, default build-bench) and sets prog to it, makes $work
# under $base ($ZV_BENCH_EXT4, default /var/tmp), and mounts at $work/FS an
# image of SIZE of each FS; bench_cleanup, run at exit, unmounts them and
# removes $work. Needs root and each mkfs.FS.
bench_setup() {
	build=${ZV_BENCH_BUILD:-build-bench}
	base=${ZV_BENCH_EXT4:-/var/tmp}
	local jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4} size=$3 fs
	cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_BENCHMARKS=ON >/dev/null
	cmake --build "$build" -j"$jobs" --target "$1" >/dev/null
	prog=$PWD/$build/bench/$1
	work=$(mktemp -d "$base/$2.XXXXXX")
	mounts=()
	trap bench_cleanup EXIT
	shift 3
	for fs in "$@"; do
		truncate -s "$size" "$work/$fs.img"
		if [ "$fs" = ext4 ]; then
			mkfs.ext4 -q -F "$work/$fs.img" >/dev/null
		else
			"mkfs.$fs" -q "$work/$fs.img" >/dev/null
		fi
		mkdir "$work/$fs"
		mount -o loop "$work/$fs.img" "$work/$fs"
		mounts+=("$work/$fs")
	done
}

bench_cleanup() {
	for m in "${mounts[@]}"; do umount "$m" || true; done
	rm -rf "$work"
}
