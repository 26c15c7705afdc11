#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libzv0 and libzv-dev and the source tarball with
# cpack and checks them with lintian. Then, in a fresh minimal Debian tree,
# never on this system: installs both with apt, builds and runs the consumers
# against /usr through pkg-config and find_package, purges the packages and
# checks that the tree holds the same paths as before the install.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
own_mounts
need cmake make gcc g++ dpkg-dev lintian binutils

src=$PWD
build=$src/build-packages
version=$(sed -n 's/^#define ZV_VERSION "\(.*\)"$/\1/p' include/zv.h)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# Built as Debian builds packages: its compiler and linker flags with all
# hardening, no build type.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr \
	-DZV_BUILD_TESTS=OFF -DZV_BUILD_EXAMPLES=OFF -DZV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null && cpack --config CPackSourceConfig.cmake >/dev/null)
unset CFLAGS CXXFLAGS LDFLAGS
debs=("$build"/libzv0_*.deb "$build"/libzv-dev_*.deb)
for deb in "${debs[@]}"; do
	echo "--- $(basename "$deb")"
	dpkg-deb -f "$deb" Package Version Depends
	dpkg -c "$deb"
done

# The tarball holds exactly the tracked files.
tarball=$build/libzv-$version.tar.gz
diff <(git ls-files | sort) \
	<(tar -tzf "$tarball" | sed -n "s|^libzv-$version/||; /[^/]\$/p" | sort)
echo "--- $(basename "$tarball"): the $(git ls-files | wc -l) tracked files"

echo "--- lintian"
# Its temporary files, which it leaves behind, go into the build tree.
TMPDIR=$build lintian --pedantic --display-info --fail-on error "${debs[@]}"

echo "--- in a fresh Debian tree: install with apt, consume, purge"
root=$(mktemp -d)
trap 'tree_remove "$root"' EXIT
start=$SECONDS
tree_make "$root"
tree_run "$root" root "apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
	apt-get install -y -qq --no-install-recommends cmake make gcc g++ pkg-config >/dev/null"
echo "packages: tree made in $((SECONDS - start))s"
mkdir "$root/tmp/zv"
cp -r "${debs[@]}" tests/consumers "$root/tmp/zv/"

# The tree's paths, less /tmp/zv, where the consumers are built.
tree_paths() {
	(cd "$root" && find . -xdev -path ./tmp/zv -prune -o -print | sort)
}
tree_paths >"$build/before"
tree_run "$root" root "set -e
	cd /tmp/zv
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(printf '/tmp/zv/%s ' "${debs[@]##*/}") >/dev/null
	test \"\$(pkg-config --modversion zv)\" = $version
	gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o pc consumers/roundtrip.c \$(pkg-config --cflags --libs zv)
	./pc
	cmake -S consumers/find_package -B cmake >/dev/null
	cmake --build cmake >/dev/null
	cmake/consumer
	cmake/consumer_hpp" || { echo "packages: installing or consuming them failed in the tree" >&2; exit 1; }

# Fails unless the program $1 in the tree loads the packaged library
# (through /lib where /lib is a link to /usr/lib).
check_system_lib() {
	local lib
	lib=$(chroot "$root" ldd "$1" | sed -n 's/^.*libzv\.so\.0 => \([^ ]*\) .*$/\1/p')
	[ -n "$lib" ] && [ "$(chroot "$root" readlink -f "$lib")" = "/usr/lib/$multiarch/libzv.so.$version" ] ||
		{ echo "$1 does not load the packaged libzv:" >&2; chroot "$root" ldd "$1" >&2; return 1; }
}
check_system_lib /tmp/zv/pc
check_system_lib /tmp/zv/cmake/consumer
check_system_lib /tmp/zv/cmake/consumer_hpp

tree_paths >"$build/installed"
tree_run "$root" root "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq libzv0 libzv-dev >/dev/null"
tree_paths | diff "$build/before" - >&2 ||
	{ echo "packages: the purge left the tree's paths changed (above)" >&2; exit 1; }
echo "packages: installed, consumed and purged in a fresh tree," \
	"$(comm -13 "$build/before" "$build/installed" | wc -l) paths added and gone again: ${SECONDS}s"
