# SPDX-License-Identifier: MIT
# The suite under ThreadSanitizer, the concurrency test above all. The large
# tests are left out: they run one thread, and the shadow memory for their
# blocks of over 2 GiB would be several GiB more.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

cmake -S . -B build-tsan -DZV_SANITIZE=thread
cmake --build build-tsan -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir build-tsan --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" -LE large
# The concurrency test must have run, not been filtered away.
ctest --test-dir build-tsan -N -L concurrency | grep -q 'Total Tests: [1-9]'
echo "tsan: ${SECONDS}s"
