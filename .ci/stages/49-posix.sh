#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library built as for a POSIX system without Linux's extensions:
# __linux__ undefined and the names only Linux's headers give taken away
# (tests/no_linux.h), warnings as errors. It must compile, refer to no
# extended attribute, file system statistics or /proc, and its example must
# save, replace and load as elsewhere.
#
# Left out: the test suite, whose fixtures are Linux's (ACLs, namespaces,
# /proc); and macOS's F_FULLFSYNC, which only a build there can take.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need cmake make g++ binutils

flags="-U__linux__ -U__linux -Ulinux -U__gnu_linux__ -include $PWD/tests/no_linux.h"
cmake -S . -B build-posix -DZV_WERROR=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCHMARKS=OFF \
	-DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build build-posix -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
lib=$(find build-posix -name 'libzv.a' | head -1)
linux_only=$(nm -u "$lib" | grep -E ' (f|l)?(get|set|remove)xattr|statfs' || true)
if [ -n "$linux_only" ]; then
	echo "posix: the build still calls what only Linux has:" >&2
	echo "$linux_only" >&2
	exit 1
fi
build-posix/examples/zv_example
echo "posix: ${SECONDS}s"
