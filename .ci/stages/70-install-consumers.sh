#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds libzv shared (with Clang, running its tests, the export test among
# them; the large ones left out, which 20-asan-ubsan runs with Clang) and static, installs each into a temporary prefix (not the one it was
# configured with), and builds and runs outside programs against it: a C program and
# C++ programs on zv.hpp through pkg-config, and C++ programs (on zv.h and on zv.hpp)
# through find_package. A last project pulls the
# source tree in with add_subdirectory.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need cmake make gcc g++ clang binutils pkg-config googletest libgtest-dev libgmock-dev

src=$PWD
consumers=$src/tests/consumers
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
version=$(sed -n 's/^#define ZV_VERSION "\(.*\)"$/\1/p' include/zv.h)
major=${version%%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Builds libzv, installs it into $work/$1, and removes the build tree.
install_into() {
	local name=$1
	shift
	cmake -S "$src" -B "$work/$name-build" -DCMAKE_BUILD_TYPE=Release "$@"
	cmake --build "$work/$name-build" -j"$jobs"
	if [ -e "$work/$name-build/CTestTestfile.cmake" ]; then
		ctest --test-dir "$work/$name-build" --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$jobs}" -LE large
	fi
	cmake --install "$work/$name-build" --prefix "$work/$name"
	rm -rf "$work/$name-build"
	local f
	# Every page in the source tree, so that a new one cannot go uninstalled.
	for f in include/zv.h include/zv.hpp $(cd "$src/man" && printf 'share/man/man3/%s\n' *.3); do
		test -f "$work/$name/$f" || { echo "not installed: $f" >&2; return 1; }
	done
}

# Fails unless the program $1 loads libzv.so from the prefix $2, or, with $2
# empty, does not load libzv.so at all.
check_linked() {
	local libs
	libs=$(ldd "$1")
	if [ -n "$2" ]; then
		grep -q "libzv\.so\.$major => $2/" <<<"$libs" && return 0
	else
		! grep -q libzv <<<"$libs" && return 0
	fi
	echo "$1: libzv is not linked as expected:" >&2
	echo "$libs" >&2
	return 1
}

# Builds and runs the two package consumers against the installed tree $1;
# $2 is the prefix their libzv.so must come from, empty for a static build.
consume() {
	local prefix=$1 shared_from=$2 pkg_flags= pcdir libdir
	[ -n "$shared_from" ] || pkg_flags=--static
	pcdir=$(dirname "$(find "$prefix" -name zv.pc)")
	export PKG_CONFIG_PATH=$pcdir
	test "$(pkg-config --modversion zv)" = "$version"
	libdir=$(pkg-config --variable=libdir zv)
	gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$prefix-pc" "$consumers/roundtrip.c" \
		$(pkg-config --cflags --libs $pkg_flags zv) -Wl,-rpath,"$libdir"
	"$prefix-pc"
	check_linked "$prefix-pc" "$shared_from"
	# zv.hpp through the same flags, with each compiler.
	g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -o "$prefix-pc-g++" "$consumers/stream.cpp" \
		$(pkg-config --cflags --libs $pkg_flags zv) -Wl,-rpath,"$libdir"
	clang++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -o "$prefix-pc-clang++" "$consumers/stream.cpp" \
		$(pkg-config --cflags --libs $pkg_flags zv) -Wl,-rpath,"$libdir"
	"$prefix-pc-g++"
	"$prefix-pc-clang++"
	check_linked "$prefix-pc-g++" "$shared_from"

	cmake -S "$consumers/find_package" -B "$prefix-cmake" -DCMAKE_PREFIX_PATH="$prefix"
	cmake --build "$prefix-cmake"
	"$prefix-cmake/consumer"
	"$prefix-cmake/consumer_hpp"
	check_linked "$prefix-cmake/consumer" "$shared_from"
	check_linked "$prefix-cmake/consumer_hpp" "$shared_from"
}

echo "--- shared, Clang"
CC=clang CXX=clang++ install_into shared -DBUILD_SHARED_LIBS=ON
lib=$(find "$work/shared" -name "libzv.so.$version")
grep -q "SONAME *libzv\.so\.$major$" <<<"$(objdump -p "$lib")"
test "$(readlink "$(dirname "$lib")/libzv.so")" = "libzv.so.$major"
consume "$work/shared" "$work/shared"

echo "--- static"
install_into static -DZV_BUILD_TESTS=OFF -DZV_BUILD_EXAMPLES=OFF
consume "$work/static" ""

echo "--- add_subdirectory"
cmake -S "$consumers/subdirectory" -B "$work/subdirectory" -DZV_SOURCE_DIR="$src"
cmake --build "$work/subdirectory" -j"$jobs"
"$work/subdirectory/consumer"
echo "install-consumers: ${SECONDS}s"
