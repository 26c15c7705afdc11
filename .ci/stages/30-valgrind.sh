# SPDX-License-Identifier: MIT
# The suite under valgrind memcheck, failing on any memory error, leak or
# descriptor left open. The large tests are left out: under memcheck their
# blocks of over 2 GiB take minutes; the sanitizer stage runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need valgrind

cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=Debug \
	-DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/.ci/memcheck.sh"
cmake --build build-valgrind -j"$(nproc)"
ctest --test-dir build-valgrind --output-on-failure -j"$(nproc)" -LE large
echo "valgrind: ${SECONDS}s"
