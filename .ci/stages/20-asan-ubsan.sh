# SPDX-License-Identifier: MIT
# The whole suite, large tests included, under AddressSanitizer (with its
# leak checker) and UndefinedBehaviorSanitizer. Built with Clang, so that its
# warnings are errors too.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need clang libclang-rt-dev

CC=clang CXX=clang++ cmake -S . -B build-asan -DZV_SANITIZE=address,undefined
cmake --build build-asan -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
ctest --test-dir build-asan --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
echo "asan-ubsan: ${SECONDS}s"
