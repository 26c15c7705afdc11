#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows that the crash states catch the faults they are for: plants each in
# a scratch copy of the tree and runs the default recordings there (the
# group's, for a fault of zv_replacecommitv), which must fail where the
# fault does harm and pass where it does none; --faults picks them by name.
#
#   plant.sh [--jobs N] [--seed N] [--faults REGEX]
#
# fsync-before-link: btrfs not told apart, so that its file too is synced
#   while still unnamed, not once linked, as on ext4 and xfs; btrfs drops
#   such a file's data (EMPTY), ext4 and xfs keep it.
# no-dirsync: the directory's fsync dropped; every file system loses a
#   version that returned.
# group-no-syncfs: zv_replacecommitv's syncfs skipped (run on the group's
#   recordings, as the next); btrfs drops the files' data (EMPTY). On ext4
#   and xfs the directory's fsync commits the journal that holds the files,
#   written out before, so it does no harm there.
# group-no-dirsync: zv_replacecommitv's directory sync skipped; every file
#   system loses a group that returned.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
jobs=2
seed=1
faults=.
while [ $# -gt 0 ]; do
	case $1 in
	--jobs) jobs=$2 ;;
	--seed) seed=$2 ;;
	--faults) faults=$2 ;;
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
	python3 - "$1" "$dir/src/replace" <<'EOF'
import sys

fault, src = sys.argv[1], sys.argv[2]
btrfs = "return *fs < 0 || *fs == BTRFS_SUPER_MAGIC;"
sync_dir = """	if (durable && sync_fd(r->t.dirfd) < 0)
		return errno;
"""
syncfs = "fs_err = retried([&] { return syncfs(first->r->fd); }) < 0 ? errno : 0;"
group_dir = "dir_err = sync_fd(s.r->t.dirfd) < 0 ? errno : 0;"
path, edits = {
    "fsync-before-link": ("commit.cpp", [(btrfs, "return *fs < 0;")]),
    "no-dirsync": ("commit.cpp", [(sync_dir, "")]),
    "group-no-syncfs": ("commitv.cpp", [(syncfs, "fs_err = 0;")]),
    "group-no-dirsync": ("commitv.cpp", [(group_dir, "dir_err = 0;")]),
}[fault]
path = f"{src}/{path}"
s = open(path).read()
for old, new in edits:
    if s.count(old) != 1:
        sys.exit(f"plant.sh: {fault}: the code to change is no longer in {path}")
    s = s.replace(old, new)
open(path, "w").write(s)
EOF
}

# Runs the planted copy's recordings of workload $2 (default or group); $3
# lists the file systems that must fail, the others must pass.
check() {
	local fault=$1 work=$2 harmed=$3 fs out status=0
	[[ $fault =~ $faults ]] || return 0
	plant "$fault" || return 1
	out=$scratch/$fault.log
	bash "$scratch/$fault/tests/crashstates/run.sh" --work "^$work-" --jobs "$jobs" \
		--seed "$seed" >"$out" 2>&1 || true
	for fs in ext4 xfs btrfs; do
		if awk -v fs="$fs" -v w="^$work-" '$1 == fs && $2 ~ w && $8 > 0 { bad = 1 } END { exit !bad }' "$out"; then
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
check fsync-before-link default btrfs || status=1
check no-dirsync default "ext4 xfs btrfs" || status=1
check group-no-syncfs group btrfs || status=1
check group-no-dirsync group "ext4 xfs btrfs" || status=1
[ $status = 0 ] || { echo "plant: FAILED"; exit 1; }
echo "plant: every planted fault was caught where it does harm, and only there"
