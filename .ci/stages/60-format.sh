#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C and C++ source follows the checked-in .clang-format, whether
# clang-format is 14 (Debian 12) or 19 (Debian 13). The two part on two
# forms, which are refused here, so that either version's run catches them.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need clang-format git

if git grep -nE '^\s*struct \w+ \w+ \{' -- '*.c' '*.h' '*.cpp' '*.hpp' >&2; then
	echo "format: write \`struct T x = {};\`; 14 and 19 space \`struct T x {};\` differently" >&2
	exit 1
fi
if git grep -nE '= \[[^]]*\] ?\{[^;]*\}\)' -- '*.cpp' '*.hpp' '*.h' >&2; then
	echo "format: no lambda as a default argument; 14 and 19 break its line differently" >&2
	exit 1
fi
git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
echo "format: $(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | wc -l) files follow .clang-format: ${SECONDS}s"
