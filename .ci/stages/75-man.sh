#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man pages render without a warning, each with an ATTRIBUTES section and
# its table marked for tbl (without the mark man shows it garbled, unwarned),
# and their examples compile (as C99, or as C++17 and C++20 where they include
# zv.hpp); a page of a family of functions is a link to the family's page
# beside it, which man -l reads from the source tree as man reads it
# installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need groff-base gcc g++

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for page in man/*.3; do
	if [ -L "$page" ]; then
		so=$(readlink "$page")
		if [[ $so == */* ]] || [ -L "man/$so" ] || [ ! -f "man/$so" ]; then
			echo "man: $page links to $so, which is no page beside it" >&2
			exit 1
		fi
		echo "man: $page links to $so"
		continue
	fi
	if ! head -n1 "$page" | grep -qxF "'\\\" t" && grep -q '^\.TS$' "$page"; then
		echo "man: $page has a table but no first line '\\\" t for man to run tbl" >&2
		exit 1
	fi
	if ! grep -qx '\.SH ATTRIBUTES' "$page"; then
		echo "man: $page has no ATTRIBUTES section (thread safety)" >&2
		exit 1
	fi
	groff -t -ww -man -Tutf8 -z "$page" 2>"$dir/warnings"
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
