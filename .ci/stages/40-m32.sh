# SPDX-License-Identifier: MIT
# A 32-bit build made the ordinary way, with -m32 alone: the whole suite,
# large tests included, where size_t is narrower than off_t. The library
# must bring its own large-file support. GoogleTest is built for it from the
# system's source, since the packaged library is 64-bit only.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need g++-multilib googletest file

flags="-m32"
root="$PWD/build-m32-gtest/root"
cmake -S /usr/src/googletest -B build-m32-gtest -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DBUILD_GMOCK=OFF \
	-DCMAKE_INSTALL_PREFIX="$root" >/dev/null
cmake --build build-m32-gtest -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
cmake --install build-m32-gtest >/dev/null

cmake -S . -B build-m32 -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
	-DCMAKE_PREFIX_PATH="$root"
cmake --build build-m32 -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
file -L build-m32/tests/zv_tests | grep -q 'ELF 32-bit' ||
	{ echo "m32: not a 32-bit build" >&2; exit 1; }
ctest --test-dir build-m32 --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
# These skip themselves where size_t holds every file size and ssize_t every
# count; here they must run.
for t in Files.LoadFileBeyondSizeTIsRefused UndumpFd.FileBeyondSizeTIsRefused \
	ScriptedTransfer.CountPastSsizeMax \
	Large.SaveMappedBufferOverTwoGiB; do
	out=$(ctest --test-dir build-m32 -R "^$t\$" -V)
	grep -q "OK \] $t" <<<"$out" || { echo "m32: $t did not run" >&2; exit 1; }
done
echo "m32: ${SECONDS}s"
