#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build needs that are missing (naming them
# first), then builds with the CMake presets:
#   ./build.sh example   the library and the example, and runs the example
#   ./build.sh test      the library and every test, and runs the tests,
#                        listing the skipped ones with their reasons
set -euo pipefail
cd "$(dirname "$0")"
. .ci/lib.sh
# Builds and tests on every processor, unless the environment says otherwise.
jobs=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$jobs}"

case ${1:-} in
example)
	need cmake make gcc g++
	cmake --workflow --preset example
	build-example/examples/zv_example
	;;
test)
	need cmake make gcc g++ libgtest-dev strace
	status=0
	cmake --workflow --preset default || status=$?
	skipped=$(skipped_tests build 2>/dev/null || true)
	if [ -n "$skipped" ]; then
		echo "Skipped, and why:"
		sed 's/^/	/' <<<"$skipped"
	fi
	exit $status
	;;
*)
	echo "usage: $0 example | test" >&2
	exit 2
	;;
esac
