#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared library's ABI against the committed baseline of the last release
# (abi/libzv-VERSION.abi): a removed or changed function or type fails the
# stage, an added function passes. With --update, after a version bump in
# include/zv.h, writes the current ABI as the new baseline instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need gcc g++ abigail-tools

version=$(sed -n 's/^#define ZV_VERSION "\(.*\)"$/\1/p' include/zv.h)
baseline=$(ls abi/libzv-*.abi 2>/dev/null || true)
released=${baseline#abi/libzv-}
released=${released%.abi}
if [ -z "$baseline" ] && [ "${1:-}" != --update ]; then
	echo "abi: no baseline in abi/" >&2
	exit 1
fi

# Debug information for abidw, with the source paths made relative so that
# the baseline does not name the tree it was built in.
CC=gcc CXX=g++ cmake -S . -B build-abi -DCMAKE_BUILD_TYPE=Debug -DBUILD_SHARED_LIBS=ON \
	-DZV_BUILD_TESTS=OFF -DZV_BUILD_EXAMPLES=OFF -DZV_BUILD_BENCHMARKS=OFF \
	-DCMAKE_CXX_FLAGS="-fdebug-prefix-map=$PWD=." >/dev/null
cmake --build build-abi -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
lib=build-abi/libzv.so

if [ "${1:-}" = --update ]; then
	if [ -n "$released" ] &&
		[ "$(printf '%s\n' "$released" "$version" | sort -V | tail -n1)" = "$released" ]; then
		echo "abi: the baseline is already $released; bump the version in include/zv.h first" >&2
		exit 1
	fi
	# git rm takes an emptied abi/ with it.
	[ -z "$baseline" ] || git rm -q "$baseline"
	mkdir -p abi
	abidw --no-corpus-path --no-comp-dir-path --type-id-style hash \
		--out-file "abi/libzv-$version.abi" "$lib"
	git add "abi/libzv-$version.abi"
	echo "abi: baseline now abi/libzv-$version.abi"
	exit 0
fi

# The whole report, additions included; then the verdict without them. Only
# the types include/ defines count: a zv_replace is opaque to its callers,
# whose layout may change in any release.
public=(--headers-dir1 include --headers-dir2 include)
abidiff "${public[@]}" "$baseline" "$lib" || true
if ! abidiff "${public[@]}" --no-added-syms "$baseline" "$lib" >/dev/null; then
	echo "abi: this tree ($version) breaks the ABI of $released (above)" >&2
	exit 1
fi
# What this tree exports that the release did not; new functions need a new version.
added=$(comm -13 <(sed -n "s/.*<elf-symbol name='\(zv_[a-z0-9_]*\)'.*/\1/p" "$baseline" | sort -u) \
	<(nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3) } $3 ~ /^zv_/ { print $3 }' | sort -u) |
	paste -sd, - | sed 's/,/, /g')
if [ -z "$added" ]; then
	echo "abi: $version keeps the ABI of $released: ${SECONDS}s"
	exit 0
fi
if [ "$(printf '%s\n' "$released" "$version" | sort -V | tail -n1)" = "$released" ]; then
	echo "abi: this tree adds $added to the ABI of $released without a newer version in include/zv.h" >&2
	exit 1
fi
echo "abi: $version adds to the ABI of $released: $added: ${SECONDS}s"
