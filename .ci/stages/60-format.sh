#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C and C++ source follows the checked-in .clang-format.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need clang-format git

git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
echo "format: $(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | wc -l) files follow .clang-format"
