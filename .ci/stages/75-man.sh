#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man pages render without a warning, and their examples compile (as C99,
# or as C++17 and C++20 where they include zv.hpp); a page that only links to
# another (.so) names one that is there.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need groff-base gcc g++

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for page in man/*.3; do
	if so=$(sed -n '1s|^\.so man3/||p' "$page") && [ -n "$so" ]; then
		if [ "$(wc -l <"$page")" -ne 1 ] || [ ! -f "man/$so" ]; then
			echo "man: $page links to man3/$so, which man/ does not hold" >&2
			exit 1
		fi
		echo "man: $page links to $so"
		continue
	fi
	groff -ww -man -Tutf8 -z "$page" 2>"$dir/warnings"
	if [ -s "$dir/warnings" ]; then
		cat "$dir/warnings" >&2
		exit 1
	fi
	# The EXAMPLES program, between .EX and .EE, with \e read as a backslash.
	sed -n '/^\.EX$/,/^\.EE$/{/^\.E[XE]$/d;s/\\e/\\/g;p}' "$page" >"$dir/example.c"
	if grep -q '^#include <zv\.hpp>$' "$dir/example.c"; then
		for std in c++17 c++20; do
			g++ -x c++ -std=$std -Wall -Wextra -Wpedantic -Werror -Iinclude -fsyntax-only \
				"$dir/example.c"
		done
	else
		gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -Iinclude -fsyntax-only "$dir/example.c"
	fi
	echo "man: $page renders cleanly; its example compiles"
done
echo "man: ${SECONDS}s"
