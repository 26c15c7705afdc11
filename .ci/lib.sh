# SPDX-License-Identifier: MIT
# Helpers for build.sh and the CI stages; sourced, not run.

# Installs the Debian packages named that are not installed yet, naming them
# first: as root directly, otherwise through sudo. Without sudo it prints the
# apt-get line to run as root, and without apt-get what is missing; either
# way it fails.
need() {
	local missing=() pkg sudo=
	if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
		for pkg in "$@"; do
			present "$pkg" || missing+=("$pkg")
		done
		[ ${#missing[@]} -eq 0 ] && return 0
		echo "missing: ${missing[*]} (Debian's names); there is no apt-get here to" \
			"install them: install them or your system's equivalents, then run this again" >&2
		return 1
	fi
	for pkg in "$@"; do
		dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		if ! command -v sudo >/dev/null; then
			echo "missing: ${missing[*]}; install them as root, then run this again:" >&2
			echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
			return 1
		fi
		sudo=sudo
	fi
	echo "installing ${missing[*]}"
	if [ -z "${ZV_APT_UPDATED:-}" ]; then
		$sudo apt-get update -qq
		export ZV_APT_UPDATED=1
	fi
	$sudo env DEBIAN_FRONTEND=noninteractive \
		apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Whether the Debian package $1 is there in effect, on a system without dpkg:
# its header for a library, its command for a tool.
present() {
	local header=
	case $1 in
	googletest | libgtest-dev) header=gtest/gtest.h ;;
	libgmock-dev) header=gmock/gmock.h ;;
	libbenchmark-dev) header=benchmark/benchmark.h ;;
	esac
	if [ -n "$header" ]; then
		[ -e "/usr/include/$header" ] || [ -e "/usr/local/include/$header" ]
	else
		command -v "$1" >/dev/null
	fi
}

# Lists the tests that GoogleTest skipped in the last ctest run in the build
# tree $1, one "name: reason" a line, the reason's lines joined by spaces
# (newer GoogleTest versions end it with a blank line, which is dropped).
skipped_tests() {
	awk '/: Skipped$/ { on = 1; why = ""; next }
		on && /^\[  SKIPPED \] / { print $4 ": " why; on = 0; next }
		on && NF { why = why (why == "" ? "" : " ") $0 }' "$1/Testing/Temporary/LastTest.log"
}

# Re-runs the calling script (a stage in .ci/stages, or a script in .ci, run
# from the top of the source tree) with the arguments given, in a mount
# namespace of its own, so that the mounts of its Debian trees never reach
# this system and go with the script even if it is killed before its trap
# runs. Call it before tree_make. In the tree of .ci/in-tree.sh (ZV_IN_TREE
# set) it ends the script at once, with success: trees do not nest.
own_mounts() {
	local self=$PWD/.ci/stages/${0##*/}
	[ -z "${ZV_OWN_MOUNTS:-}" ] || return 0
	if [ -n "${ZV_IN_TREE:-}" ]; then
		echo "${0##*/}: skipped: this run is in a Debian tree of its own (.ci/in-tree.sh)," \
			"and the trees this script makes would not nest in it"
		exit 0
	fi
	[ -e "$self" ] || self=$PWD/.ci/${0##*/}
	exec env ZV_OWN_MOUNTS=1 unshare --mount --propagation private bash "$self" "$@"
}

# Builds a fresh minimal Debian tree in the empty directory $1, with nothing
# but git and any further packages named added, from this machine's release
# and apt sources; with "-r NAME" first, of the Debian release NAME instead,
# from the same mirrors. Mounts what the suite (and apt) use of a running
# system: /proc, a read-only /sys, a fresh /dev/shm and /dev/pts; /dev holds
# the nodes mmdebstrap makes (null, zero, full, ...), /tmp is the tree's own,
# on its disk. Call tree_remove from an EXIT trap. Within one .ci/run
# (ZV_TREES, a folder it empties first) each tree is made once: unpacked
# from the tarball its first making left there, as fresh as the first.
tree_make() {
	local root release host sources=() include=git pkg f tar
	host=$(. /etc/os-release && echo "$VERSION_CODENAME")
	release=$host
	if [ "${1:-}" = -r ]; then
		release=$2
		shift 2
	fi
	root=$1
	shift
	[ -n "${ZV_OWN_MOUNTS:-}" ] || { echo "tree_make: call own_mounts first" >&2; return 1; }
	for pkg in "$@"; do
		include+=,$pkg
	done
	need mmdebstrap
	if [ "$release" = "$host" ]; then
		for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
			[ -s "$f" ] && sources+=("$f")
		done
	else
		# This machine's Debian sources, each suite of its release
		# (bookworm, bookworm-updates, ...) named for the other one.
		mapfile -t sources < <(debian_sources "$host" "$release")
		[ ${#sources[@]} -gt 0 ] || { echo "tree_make: no Debian $host sources to take for $release" >&2; return 1; }
	fi
	if [ -z "${ZV_TREES:-}" ]; then
		mmdebstrap --quiet --variant=minbase --include="$include" "$release" "$root" "${sources[@]}"
	else
		tar=$ZV_TREES/$release-${include//,/+}.tar
		if [ ! -s "$tar" ]; then
			mmdebstrap --quiet --variant=minbase --include="$include" "$release" \
				"${tar%.tar}.part.tar" "${sources[@]}"
			mv "${tar%.tar}.part.tar" "$tar"
		fi
		tar -xf "$tar" -C "$root"
	fi
	chmod 755 "$root"
	mount -t proc proc "$root/proc"
	mount -t sysfs -o ro sysfs "$root/sys"
	mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
	mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
}

# Prints this machine's apt sources for its release $1 (one-line and deb822
# alike) as one-line entries for the release $2: "deb URI SUITE COMPONENTS"
# with each suite $1 or $1-* renamed, the others left out.
debian_sources() {
	local f files=()
	for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
		[ -s "$f" ] && files+=("$f")
	done
	[ ${#files[@]} -gt 0 ] || return 0
	awk -v from="$1" -v to="$2" '
		function emit(uri, suites, comps,   n, i, s, a) {
			n = split(suites, a, " ")
			for (i = 1; i <= n; i++) {
				s = a[i]
				if (s != from && index(s, from "-") != 1)
					continue
				print "deb " uri " " to substr(s, length(from) + 1) " " comps
			}
		}
		function flush() {
			if (types ~ /(^| )deb( |$)/ && uri != "")
				emit(uri, suites, comps)
			types = uri = suites = comps = ""
		}
		FNR == 1 { flush() }
		/^[ \t]*#/ { next }
		/^deb[ \t]/ {
			sub(/\[[^]]*\][ \t]*/, "")
			c = $4
			for (i = 5; i <= NF; i++)
				c = c " " $i
			emit($2, $3, c)
			next
		}
		/^[ \t]*$/ { flush(); next }
		/^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
		/^URIs:/ { uri = $2 }
		/^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
		/^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
		END { flush() }' "${files[@]}"
}

# Runs the shell command $3 in the tree $1 as the user $2, from its home, in a
# clean environment (the build and test job counts pass through).
tree_run() {
	local root=$1 user=$2 home
	home=$(chroot "$root" getent passwd "$user" | cut -d: -f6)
	chroot "$root" runuser -u "$user" -- env -i HOME="$home" LANG=C.UTF-8 \
		PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
		${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
		${CTEST_PARALLEL_LEVEL:+CTEST_PARALLEL_LEVEL=$CTEST_PARALLEL_LEVEL} \
		bash -c "cd && $3"
}

# Ends the processes still running in the tree $1 (when its stage was cut
# short), unmounts everything under it, deepest first, and removes it; leaves
# it in place if anything stays mounted.
tree_remove() {
	local root proc ended=1 tries=0
	[ -d "$1" ] || return 0
	root=$(realpath "$1")
	while [ $ended -eq 1 ] && [ $((tries += 1)) -le 10 ]; do
		ended=0
		for proc in /proc/[0-9]*; do
			[ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] || continue
			kill -KILL "${proc#/proc/}" 2>/dev/null && ended=1
		done
		[ $ended -eq 0 ] || sleep 0.2
	done
	findmnt -rn -o TARGET | awk -v r="$root/" 'index($0, r) == 1' | sort -r | xargs -r -n1 umount
	if findmnt -rn -o TARGET | awk -v r="$root/" 'index($0, r) == 1 { n++ } END { exit !n }'; then
		echo "still mounted under $root; left in place" >&2
		return 1
	fi
	rm -rf --one-file-system "$root"
}

stage() {
	echo
	echo "=== $* ==="
}
