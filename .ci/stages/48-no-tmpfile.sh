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
# And a load gives no hint: no madvise at all, at the sizes where the
# ordinary build asks to populate the block or for huge pages. The same
# check of the ordinary build (the run's first, where there) must see them.
# Prints the madvise calls that the trace helper of build $1 makes in a
# load of $2 bytes; fails if the trace has no markers.
hints() {
	local file=$1/hinted trace=$1/hints-trace
	rm -f "$file"
	truncate -s "$2" "$file"
	strace -f -qq -e trace=access,madvise -o "$trace" "$1/tests/zv_trace_helper" load "$file" "$2" ||
		{ echo "no-tmpfile: the trace helper of $1 failed" >&2; return 1; }
	grep -q '"zv-trace-end"' "$trace" || { echo "no-tmpfile: no markers in $trace" >&2; return 1; }
	sed -n '/"zv-trace-begin"/,/"zv-trace-end"/p' "$trace" | { grep madvise || true; }
}
for size in 262144 2097152 67108869; do
	got=$(hints build-no-tmpfile "$size")
	[ -z "$got" ] || { echo "no-tmpfile: a load of $size bytes gave a hint: $got" >&2; exit 1; }
done
if [ -x build/tests/zv_trace_helper ]; then
	[ -n "$(hints build 67108869)" ] ||
		{ echo "no-tmpfile: the hint check saw no hint from the ordinary build either" >&2; exit 1; }
fi
ctest --test-dir build-no-tmpfile --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" \
	-E '^(HugePages|Large)\.'
skipped_tests build-no-tmpfile | sed 's/^/no-tmpfile: skipped /'
echo "no-tmpfile: left out: the huge-page test (no hint) and the transfers past 2 GiB" \
	"(the ordinary build's route)"
grep -h 'kills left' build-no-tmpfile/Testing/Temporary/LastTest.log | sed 's/^/no-tmpfile: /'
echo "no-tmpfile: ${SECONDS}s"
