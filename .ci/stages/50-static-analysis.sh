# SPDX-License-Identifier: MIT
# clang-tidy (checks in .clang-tidy) and cppcheck on the library's sources;
# any finding fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need clang clang-tidy cppcheck

CC=clang CXX=clang++ cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	-DZV_BUILD_TESTS=OFF >/dev/null
find src -name "*.cpp" -print0 | sort -z | xargs -0 clang-tidy --quiet -p build-tidy
# cppcheck reads no system header: tell it what the compiler, the C
# library and the headers whose names the code tests define (__GNUC__,
# __linux__, __GLIBC__, O_TMPFILE, MADV_HUGEPAGE, ...), or it takes the
# code under such tests for dead and their conditions for constant
# (cppcheck 2.17: a replace always without an unnamed file).
printf '#include <%s>\n' features.h fcntl.h sys/mman.h | c++ -std=c++17 -dM -E -x c++ - |
	grep -v '__cplusplus' >build-tidy/predefined.h
# Every branch, where this cppcheck (2.11 on) limits them by default.
exhaustive=
cppcheck --help | grep -q -- --check-level && exhaustive=--check-level=exhaustive
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --library=posix \
	--enable=warning,style,performance,portability --inline-suppr $exhaustive \
	--suppress=missingIncludeSystem --include=build-tidy/predefined.h -I include -I src src/
echo "static-analysis: ${SECONDS}s"
