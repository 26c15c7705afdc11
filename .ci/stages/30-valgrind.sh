# SPDX-License-Identifier: MIT
# The suite under valgrind memcheck, failing on any memory error, leak or
# descriptor left open. The large tests are left out: under memcheck their
# blocks of over 2 GiB take minutes; the sanitizer stage runs them. The
# tests whose descriptors valgrind cannot judge are named, with the reason,
# and checked for memory alone (.ci/memcheck.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need valgrind

cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=Debug \
	-DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/.ci/memcheck.sh"
cmake --build build-valgrind -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir build-valgrind --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" -LE large
bash .ci/memcheck.sh --unjudged | sed 's/^/valgrind: descriptors not tracked in /'
echo "valgrind: ${SECONDS}s"
