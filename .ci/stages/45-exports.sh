#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared library exports only its versioned zv_ names and needs only libc
# whatever builds it: GCC with libstdc++ and Clang with libc++ here (Clang
# with libstdc++ in the install stage, which runs the suite).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need gcc g++ clang libc++-dev libc++abi-dev binutils

check() {
	local dir=build-exports-$1
	shift
	cmake -S . -B "$dir" -DBUILD_SHARED_LIBS=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_EXAMPLES=OFF \
		-DZV_BUILD_BENCHMARKS=OFF "$@" >/dev/null
	cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
	cmake -DREADELF=readelf -DLIB="$dir/libzv.so" -DMAP=src/zv.map -P tests/exports.cmake
	readelf -W --dyn-syms "$dir/libzv.so" | grep ' zv_'
}

check gcc
CC=clang CXX=clang++ check clang-libcxx -DCMAKE_CXX_FLAGS=-stdlib=libc++
echo "exports: ${SECONDS}s"
