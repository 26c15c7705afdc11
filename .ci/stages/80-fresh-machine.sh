#!/usr/bin/env bash
# The README's first two command lines, read from README.md, on a fresh
# minimal Debian tree that has nothing but git. A normal user without sudo is
# told the apt-get line to run and stops; root then runs both lines, which
# install what they need; then the user runs both in a clone of their own.
# Every run must pass, and the test line must run tests. Logs and timings go
# to build-fresh-machine/.
set -euo pipefail
# The tree's mounts live in this stage's own namespace: gone with it even if
# it is killed before its trap runs.
[ -n "${ZV_OWN_MOUNTS:-}" ] || exec env ZV_OWN_MOUNTS=1 unshare --mount --propagation private bash "$0"
cd "$(dirname "$0")/../.."
. .ci/lib.sh

mapfile -t lines < <(awk '/^```/ { if (open) exit; open = 1; next } open' README.md | head -n 2)
[ ${#lines[@]} -eq 2 ] || { echo "fresh: README.md does not start with two command lines" >&2; exit 1; }
logs=$PWD/build-fresh-machine
rm -rf "$logs"
mkdir -p "$logs"

root=$(mktemp -d)
trap 'tree_remove "$root"' EXIT
SECONDS=0
tree_make "$root"
echo "fresh: tree made in ${SECONDS}s ($(du -sh "$root" | cut -f1))"
chroot "$root" useradd --create-home --shell /bin/bash zv
for home in root home/zv; do
	git clone --quiet "$PWD" "$root/$home/libzv"
	git -C "$root/$home/libzv" checkout --quiet --detach "$(git rev-parse HEAD)"
done
chroot "$root" chown -R zv: /home/zv/libzv

# Runs README line $3 as user $1 in the tree, logging to $logs/$2; fails
# unless it exits as expected (0, or 1 with "fail").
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
echo "fresh: ${SECONDS}s"
