#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that the crash states catch the faults they are for: plants each in
# a scratch copy of the tree and runs the default recordings there, which
# must fail where the fault does harm and pass where it does none.
#
#   plant.sh [--jobs N] [--seed N]
#
# fsync-before-link: btrfs not told apart, so that its file too is synced
#   while still unnamed, not once linked, as on ext4 and xfs; btrfs drops
#   such a file's data (EMPTY), ext4 and xfs keep it.
# no-dirsync: the directory's fsync dropped; every file system loses a
#   version that returned.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
jobs=2
seed=1
while [ $# -gt 0 ]; do
	case $1 in
	--jobs) jobs=$2 ;;
	--seed) seed=$2 ;;
	*)
		sed -n '/^#   plant.sh/,/^#$/p' "$0" >&2
		exit 2
		;;
	esac
	shift 2
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zvcs-plant.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Copies the tree's files into $scratch/$1 and plants fault $1 there; the
# kernel cache is the tree's own.
plant() {
	local dir=$scratch/$1
	mkdir -p "$dir/build-powercut"
	(cd "$top" && git ls-files -z | xargs -0 tar -c) | tar -x -C "$dir"
	mkdir -p "$top/build-powercut/cache"
	ln -s "$top/build-powercut/cache" "$dir/build-powercut/cache"
	python3 - "$1" "$dir/src/replace/commit.cpp" <<'EOF'
import sys

fault, path = sys.argv[1], sys.argv[2]
s = open(path).read()
btrfs = "btrfs_super_magic = 0x9123683e;"
sync_dir = """	if (durable && sync_fd(r->t.dirfd) < 0)
		return errno;
"""
edits = {
    "fsync-before-link": [(btrfs, "btrfs_super_magic = 0;")],
    "no-dirsync": [(sync_dir, "")],
}[fault]
for old, new in edits:
    if s.count(old) != 1:
        sys.exit(f"plant.sh: {fault}: the code to change is no longer in {path}")
    s = s.replace(old, new)
open(path, "w").write(s)
EOF
}

# Runs the planted copy's default recordings; $2 lists the file systems
# that must fail, the others must pass.
check() {
	local fault=$1 harmed=$2 fs out status=0
	plant "$fault" || return 1
	out=$scratch/$fault.log
	bash "$scratch/$fault/tests/crashstates/run.sh" --work '^default-' --jobs "$jobs" \
		--seed "$seed" >"$out" 2>&1 || true
	for fs in ext4 xfs btrfs; do
		if awk -v fs="$fs" '$1 == fs && $2 ~ /^default-/ && $8 > 0 { bad = 1 } END { exit !bad }' "$out"; then
			got=caught
		else
			got=passed
		fi
		want=passed
		[[ " $harmed " != *" $fs "* ]] || want=caught
		echo "plant: $fault on $fs: $got$([ $got = $want ] || echo ", not $want as it should be")"
		[ $got = $want ] || status=1
	done
	if [ $status != 0 ]; then
		echo "plant: its run:"
		cat "$out"
	fi
	return $status
}

status=0
check fsync-before-link btrfs || status=1
check no-dirsync "ext4 xfs btrfs" || status=1
[ $status = 0 ] || { echo "plant: FAILED"; exit 1; }
echo "plant: every planted fault was caught where it does harm, and only there"
