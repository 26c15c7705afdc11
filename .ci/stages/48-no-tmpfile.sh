#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library and the suite built as for a system whose headers have no
# O_TMPFILE and no MADV_HUGEPAGE or MADV_POPULATE_WRITE (taken away after
# the system headers by tests/no_tmpfile.h): a replace takes its named
# temporary file, and a load gives no hint. The tests hold the library to
# that route's own promises.
#
# Left out: the huge-page test, which needs the hint, and the tests of
# transfers past 2 GiB, whose route is the ordinary build's.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need cmake make g++ googletest libgtest-dev strace

cmake -S . -B build-no-tmpfile -DZV_WERROR=ON -DZV_BUILD_BENCHMARKS=OFF \
	-DCMAKE_CXX_FLAGS="-include $PWD/tests/no_tmpfile.h" >/dev/null
cmake --build build-no-tmpfile -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
# The build takes the routes meant: a replace creates its file by name.
trace=build-no-tmpfile/trace
strace -f -qq -e trace=open,openat -o "$trace" build-no-tmpfile/tests/zv_trace_helper replace \
	build-no-tmpfile/replaced 100
if grep -q O_TMPFILE "$trace" || ! grep -q 'replaced\.zv-.*O_EXCL' "$trace"; then
	echo "no-tmpfile: a replace did not take the named temporary file:" >&2
	cat "$trace" >&2
	exit 1
fi
ctest --test-dir build-no-tmpfile --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" \
	-E '^(HugePages|Large)\.'
skipped_tests build-no-tmpfile | sed 's/^/no-tmpfile: skipped /'
echo "no-tmpfile: left out: the huge-page test (no hint) and the transfers past 2 GiB" \
	"(the ordinary build's route)"
grep -h 'kills left' build-no-tmpfile/Testing/Temporary/LastTest.log | sed 's/^/no-tmpfile: /'
echo "no-tmpfile: ${SECONDS}s"
