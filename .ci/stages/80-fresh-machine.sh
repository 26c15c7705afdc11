#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first two command lines, read from README.md, on a fresh
# minimal Debian tree that has nothing but git. A normal user without sudo is
# told the apt-get line to run and stops; root then runs both lines, which
# install what they need; then the user runs both in a clone of their own.
# Every run must pass, and the test line must run tests. Logs and timings go
# to build-fresh-machine/.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
own_mounts

# The $3-th (default first) ```$2 block under the README heading $1.
readme_block() {
	awk -v h="$1" -v lang="$2" -v n="${3:-1}" '
		/^```/ {
			if (code) { code = 0; if (want) exit; next }
			code = 1
			if (under && $0 == "```" lang && ++k == n) want = 1
			next
		}
		code { if (want) print; next }
		/^#/ { under = $0 ~ ("^#+ " h "$") }' README.md
}

mapfile -t lines < <(readme_block libzv sh | head -n 2)
[ ${#lines[@]} -eq 2 ] || { echo "fresh: README.md does not start with two command lines" >&2; exit 1; }
logs=$PWD/build-fresh-machine
rm -rf "$logs"
mkdir -p "$logs"

root=$(mktemp -d)
trap 'tree_remove "$root"' EXIT
SECONDS=0
tree_make "$root"
echo "fresh: tree made in ${SECONDS}s ($(du -shx "$root" | cut -f1))"
chroot "$root" useradd --create-home --shell /bin/bash zv
for home in root home/zv; do
	git clone --quiet "$PWD" "$root/$home/libzv"
	git -C "$root/$home/libzv" checkout --quiet --detach "$(git rev-parse HEAD)"
done
chroot "$root" chown -R zv: /home/zv/libzv

# Runs README line $3 (from 0) as user $1 in the tree, logging to $logs/$2;
# fails unless it passes or, with $4 "fail", stops with the apt-get line.
readme_line() {
	local user=$1 log=$logs/$2 line=${lines[$3]} expect=${4:-pass} status=0 start=$SECONDS
	echo "--- as $user: $line"
	tree_run "$root" "$user" "cd libzv && $line" 2>&1 | tee "$log" || status=$?
	echo "fresh: $user, line $(($3 + 1)): exit $status in $((SECONDS - start))s" | tee -a "$logs/times"
	if [ "$expect" = fail ]; then
		[ $status -ne 0 ] && grep -q 'apt-get install' "$log" && return 0
		echo "fresh: as $user, without sudo, line $(($3 + 1)) did not stop with the apt-get line" >&2
		return 1
	fi
	[ $status -eq 0 ] || { echo "fresh: as $user, line $(($3 + 1)) failed" >&2; return 1; }
}

# The test line must have run tests, all passing.
ran_tests() {
	grep -Eq '^100% tests passed, 0 tests failed out of [1-9]' "$logs/$1" ||
		{ echo "fresh: $1 ran no test" >&2; return 1; }
}

readme_line zv user-before-install 0 fail
readme_line root root-example 0
# The example needs no test framework.
if chroot "$root" dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'ok installed'; then
	echo "fresh: the example line installed GoogleTest" >&2
	exit 1
fi
readme_line root root-test 1
ran_tests root-test
readme_line zv user-example 0
readme_line zv user-test 1
ran_tests user-test
# The README's install and use sections, followed as that user: install into
# ~/.local (from the test line's build), build the API example with the
# README's CMakeLists.txt and with its pkg-config line, and read a man page,
# with the packages the README names for them.
tree_run "$root" root "apt-get install -y -qq --no-install-recommends pkg-config man-db >/dev/null"
app=$root/home/zv/app
mkdir "$app"
readme_block API c 2 >"$app/app.c"
readme_block "From CMake, installed" cmake >"$app/CMakeLists.txt"
chroot "$root" chown -R zv: /home/zv/app
echo "--- as zv: install into ~/.local, build and run the API example, read the man page"
tree_run "$root" zv "set -e
	cmake --install libzv/build --prefix ~/.local >/dev/null
	cd app
	$(readme_block "From CMake, installed" sh)
	$(readme_block "With pkg-config" sh)
	./app
	export MANPATH=~/.local/share/man:
	man zv_dumpdata | head -n 4" 2>&1 | tee "$logs/user-use"
echo "fresh: ${SECONDS}s"
