#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README as a new user follows it, on a fresh minimal tree of Debian 12
# and one of Debian 13, each with nothing but git. In each: a normal user
# without sudo runs the README's first command line, is told the apt-get
# line to run, and stops; root runs that line, which installs what it needs
# (no test framework). Then, still without one, the user installs the
# library as the README's install section says and builds the README's
# example against it with its CMake and its pkg-config commands, and reads a
# man page, and a page of the replace family installed and from the source
# tree. Last, root and then the user run the second line, which must run
# tests, all passing; and the README's developer line must install there.
# Logs and timings go to build-fresh-machine/RELEASE/.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
own_mounts

releases=(bookworm trixie)

# The ```$1 blocks of the files named (default README.md), each as one line
# "N<TAB>code" with its lines joined by \037 (N counting from 1 in each file),
# for grep to pick from.
readme_blocks() {
	local lang=$1
	shift
	awk -v lang="$lang" '
		FNR == 1 { code = want = n = 0 }
		/^```/ {
			if (code) { if (want) print n "\t" body; code = want = 0; next }
			code = 1; want = $0 == "```" lang; body = ""; n++
			next
		}
		code && want { body = body (body == "" ? "" : "\037") $0 }' "${@:-README.md}"
}

# The first ```$1 block of README.md holding the text $2 (a fixed string),
# printed whole; with $3 "after", the first ```sh block after that one.
readme_block() {
	local found
	found=$(readme_blocks "$1" | grep -F -m1 -- "$2") ||
		{ echo "fresh: no \`\`\`$1 block in README.md holds \"$2\"" >&2; return 1; }
	if [ "${3:-}" = after ]; then
		found=$(readme_blocks sh | awk -F '\t' -v n="${found%%$'\t'*}" '$1 > n { print; exit }')
		[ -n "$found" ] || { echo "fresh: no \`\`\`sh block after the one with \"$2\"" >&2; return 1; }
	fi
	tr '\037' '\n' <<<"${found#*$'\t'}"
}

# The two build.sh lines, from README.md or CONTRIBUTING.md, and the blocks
# the README's install and use sections consist of, picked by what they hold.
mapfile -t lines < <(readme_blocks sh $(ls README.md CONTRIBUTING.md 2>/dev/null) |
	grep -F -m1 './build.sh example' | cut -f2- | tr '\037' '\n' | grep '^\./build\.sh ')
[ ${#lines[@]} -eq 2 ] ||
	{ echo "fresh: README.md and CONTRIBUTING.md have no block of the two build.sh lines" >&2; exit 1; }
app_c=$(readme_block c 'int main')
install=$(readme_block sh 'cmake --install')
cmake_lists=$(readme_block cmake 'find_package(zv')
cmake_build=$(readme_block cmake 'find_package(zv' after)
pkg_config=$(readme_block sh 'pkg-config --cflags')
developer=$(readme_blocks sh $(ls README.md CONTRIBUTING.md 2>/dev/null) | cut -f2- | tr '\037' '\n' |
	grep -m1 '^apt-get install --no-install-recommends ')
logs=$PWD/build-fresh-machine
rm -rf "$logs"

# Runs README line $3 (from 0) as user $1 in the tree, logging to $logs/$2;
# fails unless it passes or, with $4 "fail", stops with the apt-get line.
readme_line() {
	local user=$1 log=$logs/$release/$2 line=${lines[$3]} expect=${4:-pass} status=0 start=$SECONDS
	echo "--- $release, as $user: $line"
	tree_run "$root" "$user" "cd libzv && $line" >"$log" 2>&1 || status=$?
	tail -n 3 "$log"
	echo "fresh: $release, $user, line $(($3 + 1)): exit $status in $((SECONDS - start))s" |
		tee -a "$logs/times"
	if [ "$expect" = fail ]; then
		[ $status -ne 0 ] && grep -q 'apt-get install' "$log" && return 0
		echo "fresh: as $user, without sudo, line $(($3 + 1)) did not stop with the apt-get line" >&2
		return 1
	fi
	[ $status -eq 0 ] || { cat "$log" >&2; echo "fresh: as $user, line $(($3 + 1)) failed" >&2; return 1; }
}

# The test line must have run tests, all passing.
ran_tests() {
	grep -E '^100% tests passed, 0 tests failed out of [1-9]' "$logs/$release/$1" ||
		{ echo "fresh: $release: $1 ran no test" >&2; return 1; }
}

# Fails if GoogleTest is installed in the tree: $1 says after what.
no_test_framework() {
	if chroot "$root" dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'ok installed'; then
		echo "fresh: $release: $1 installed GoogleTest" >&2
		return 1
	fi
}

# The README's install section, with sudo dropped (the tree has none: a
# command under it runs as root), then the example built against the
# installed library with the README's CMakeLists.txt and command, and with
# its pkg-config command, run, and a man page read: as the user, with the
# packages the README names for pkg-config and man.
install_and_use() {
	local as=zv start=$SECONDS app=$root/home/zv/app
	grep -qw sudo <<<"$install" && as=root
	echo "--- $release, as $as: the install section"
	tree_run "$root" "$as" "set -e; cd libzv; ${install//sudo /}" >"$logs/$release/install" 2>&1 ||
		{ cat "$logs/$release/install" >&2; echo "fresh: $release: the install section failed" >&2; return 1; }
	no_test_framework "the install section"
	tree_run "$root" root "apt-get install -y -qq --no-install-recommends pkg-config man-db >/dev/null"
	mkdir "$app"
	echo "$app_c" >"$app/app.c"
	echo "$cmake_lists" >"$app/CMakeLists.txt"
	chroot "$root" chown -R zv: /home/zv/app
	echo "--- $release, as zv: the example with CMake and with pkg-config, and a man page"
	tree_run "$root" zv "set -e
		cd app
		$cmake_build
		$pkg_config
		./app
		export MANPATH=~/.local/share/man:
		man zv_dumpdata | head -n 4
		man zv_replacewrite | grep -m1 '^ZV_REPLACEOPEN(3)'
		cd ~/libzv/man && man -l zv_replacewrite.3 | grep -m1 '^ZV_REPLACEOPEN(3)'" 2>&1 | tee "$logs/$release/use"
	echo "fresh: $release, installed and used in $((SECONDS - start))s" | tee -a "$logs/times"
}

for release in "${releases[@]}"; do
	mkdir -p "$logs/$release"
	root=$(mktemp -d)
	trap 'tree_remove "$root"' EXIT
	start=$SECONDS
	tree_make -r "$release" "$root"
	echo "fresh: $release tree made in $((SECONDS - start))s ($(du -shx "$root" | cut -f1))" |
		tee -a "$logs/times"
	chroot "$root" useradd --create-home --shell /bin/bash zv
	for home in root home/zv; do
		git clone --quiet "$PWD" "$root/$home/libzv"
		git -C "$root/$home/libzv" checkout --quiet --detach "$(git rev-parse HEAD)"
	done
	chroot "$root" chown -R zv: /home/zv/libzv

	readme_line zv user-before-install 0 fail
	readme_line root root-example 0
	no_test_framework "the example line"
	install_and_use
	readme_line root root-test 1
	ran_tests root-test
	readme_line zv user-example 0
	readme_line zv user-test 1
	ran_tests user-test
	# The developer line installs on this release, every name in it found.
	tree_run "$root" root "DEBIAN_FRONTEND=noninteractive ${developer/install/install -s -qq}" \
		>"$logs/$release/developer" ||
		{ echo "fresh: $release: the README's developer line does not install" >&2; exit 1; }
	echo "fresh: $release: the developer line installs ($(grep -c '^Inst ' "$logs/$release/developer") packages)"
	tree_remove "$root"
	trap - EXIT
done
echo "fresh: ${SECONDS}s"
