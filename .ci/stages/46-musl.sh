#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library against musl, warnings as errors: shared and static, needing
# only musl's libc, with a C program of saves, loads and replaces run on
# both, /proc hidden too. Then the GoogleTest suite against musl. Debian has
# no C++ library for musl, so libstdc++ is built for it from Debian's GCC
# source once and kept in build-musl-libstdc++ (1.5 minutes on 2 cores);
# the library's own C++ sources need only its headers.
#
# Left out: the tests that need a 32-bit size_t (40-m32 runs them);
# the sanitizers and valgrind, which other stages run on glibc.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need g++ musl-tools musl-dev cmake make googletest binutils xz-utils
# The source of the host's GCC, whose headers and unwinder libstdc++ is
# built with.
major=$(g++ -dumpversion | cut -d. -f1)
need "gcc-$major-source"

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
specs=/usr/lib/x86_64-linux-musl/musl-gcc.specs
version=$(g++ -dumpfullversion)
src=$(ls "/usr/src/gcc-$major"/gcc-*.tar.xz)
top=gcc-$version
cxxlib="$PWD/build-musl-libstdc++"
root="$cxxlib/root"
shim="$cxxlib/dl_find_object.o"

# libstdc++, shared, built by the host's GCC with musl's start files, C
# library and headers. Shared as on glibc, so that the seam tests' wrapped
# allocator calls are the test's and the library's, not the C++ runtime's.
# It carries its unwinder (Debian's libgcc_eh, with the call that it asks
# of the C library and musl lacks, tests/musl/dl_find_object.c) and libgcc.
case ${src##*/} in
"$top"-* | "$top".*) ;;
*) echo "musl: $src is not GCC $version's source" >&2; exit 1 ;;
esac
stamp="$src, shared"
if [ "$(cat "$cxxlib/stamp" 2>/dev/null)" != "$stamp" ]; then
	start=$SECONDS
	rm -rf "$cxxlib"
	mkdir -p "$cxxlib/build"
	tar -xf "$src" -C "$cxxlib" --no-wildcards-match-slash --wildcards \
		"$top/libstdc++-v3" "$top/config" "$top/include" "$top/libiberty" "$top/libgcc" \
		"$top/gcc/DATESTAMP" "$top/gcc/BASE-VER" "$top/config.*" "$top/*.m4" "$top/ltmain.sh" \
		"$top/install-sh" "$top/missing" "$top/mkinstalldirs" "$top/move-if-change" \
		"$top/config-ml.in" "$top/compile" "$top/depcomp"
	# GCC's own build names its thread model's header; POSIX threads here.
	cp "$cxxlib/$top/libgcc/gthr-posix.h" "$cxxlib/$top/libgcc/gthr-default.h"
	musl-gcc -O2 -fPIC -fvisibility=hidden -c tests/musl/dl_find_object.c -o "$shim"
	# Given as one linker option, which libtool passes on as it is; the
	# musl specs' own link line leaves out the unwind table index.
	libs="-Wl,--eh-frame-hdr,$shim,$(gcc -print-file-name=libgcc_eh.a),$(gcc -print-file-name=libgcc.a)"
	(
		cd "$cxxlib/build"
		"../$top/libstdc++-v3/configure" --host=x86_64-linux-musl --build=x86_64-linux-gnu \
			--prefix="$root" --disable-multilib --disable-nls --disable-libstdcxx-pch \
			--disable-static CC="gcc -specs=$specs" CXX="g++ -specs=$specs" \
			CFLAGS=-O2 CXXFLAGS=-O2 LIBS="$libs" >../configure.log 2>&1 ||
			{ tail -20 ../configure.log >&2; exit 1; }
		make -j"$jobs" >../make.log 2>&1 || { grep -m5 -B5 'Error' ../make.log >&2; exit 1; }
		make install >/dev/null
	)
	rm -rf "${cxxlib:?}/build" "${cxxlib:?}/$top"
	echo "$stamp" >"$cxxlib/stamp"
	echo "musl: libstdc++ built in $((SECONDS - start))s"
fi

inc="$root/include/c++/$version"
cxxflags="-specs=$specs -isystem $inc -isystem $inc/x86_64-linux-musl -isystem $inc/backward"
# The musl specs' own link line leaves out the unwind table index that an
# exception needs to find its handler.
ldflags="-Wl,--eh-frame-hdr"
# Configures and builds the tree in $1, further arguments going to CMake.
musl_cmake() {
	local dir=$1
	shift
	cmake -S . -B "$dir" -DZV_WERROR=ON \
		-DCMAKE_C_COMPILER=musl-gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS="$cxxflags" \
		-DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
		-DZV_BUILD_BENCHMARKS=OFF "$@" >/dev/null
	cmake --build "$dir" -j"$jobs" >/dev/null
}

cwarnings=(-std=c99 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror)
# Runs the C test, then again with /proc hidden (as root), where a replace
# links its unnamed file by descriptor. Only /proc is made private, not
# the whole tree: in .ci/in-tree.sh's tree, / is no mount point to change.
c_test() {
	"$@"
	[ "$(id -u)" -ne 0 ] ||
		unshare --mount --propagation unchanged sh -c \
			'mount --make-private /proc && mount -t tmpfs none /proc && exec "$@"' sh "$@"
}

# The library alone, linked without the libstdc++ above: a C++ runtime
# symbol that it needed would come from glibc's and show in what it needs.
musl_cmake build-musl-shared -DBUILD_SHARED_LIBS=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_EXAMPLES=OFF
needed=$(readelf -d build-musl-shared/libzv.so | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = libc.so ] || { echo "musl: libzv.so needs: $needed" >&2; exit 1; }
musl-gcc "${cwarnings[@]}" -Iinclude tests/musl/c_test.c -o build-musl-shared/c_test \
	-Lbuild-musl-shared -lzv -Wl,-rpath,"$PWD/build-musl-shared"
needed=$(readelf -d build-musl-shared/c_test | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | xargs)
[ "$needed" = "libc.so libzv.so.0" ] || { echo "musl: c_test needs: $needed" >&2; exit 1; }
c_test build-musl-shared/c_test

musl_cmake build-musl-static -DZV_BUILD_TESTS=OFF -DZV_BUILD_EXAMPLES=OFF
# Wholly static: a C++ runtime symbol the archive needed would fail the link.
musl-gcc -static "${cwarnings[@]}" -Iinclude tests/musl/c_test.c \
	-o build-musl-static/c_test build-musl-static/libzv.a
c_test build-musl-static/c_test

# GoogleTest for musl, kept with the libstdc++ it is built on, then the
# suite, linked with both.
gtest="$cxxlib/gtest"
if [ ! -e "$gtest/root/include/gtest/gtest.h" ]; then
	cmake -S /usr/src/googletest -B "$gtest" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
		-DCMAKE_C_COMPILER=musl-gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS="$cxxflags" \
		-DCMAKE_EXE_LINKER_FLAGS="$ldflags -L$root/lib -Wl,-rpath,$root/lib" \
		-DCMAKE_INSTALL_PREFIX="$gtest/root" >/dev/null
	cmake --build "$gtest" -j"$jobs" >/dev/null
	cmake --install "$gtest" >/dev/null
fi
# A program whose own code unwinds takes its own copy of the unwinder, and
# so the call musl lacks: hidden, so that no library exports it.
ldflags+=" -L$root/lib -Wl,-rpath,$root/lib"
musl_cmake build-musl -DCMAKE_PREFIX_PATH="$gtest/root" -DCMAKE_CXX_STANDARD_LIBRARIES="$shim"
ctest --test-dir build-musl --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
skipped_tests build-musl | sed 's/^/musl: skipped /'
echo "musl: left out: the 32-bit size_t tests (40-m32 runs them), the sanitizers and valgrind"
echo "musl: ${SECONDS}s"
