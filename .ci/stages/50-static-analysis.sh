# SPDX-License-Identifier: MIT
# clang-tidy (checks in .clang-tidy) and cppcheck on the library's sources;
# any finding fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need clang clang-tidy cppcheck

CC=clang CXX=clang++ cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	-DBUILD_TESTING=OFF >/dev/null
clang-tidy --quiet -p build-tidy src/*.cpp
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --library=posix \
	--enable=warning,style,performance,portability --inline-suppr \
	--suppress=missingIncludeSystem -I include -I src src/
echo "static-analysis: ${SECONDS}s"
