#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libzv0 and libzv-dev and the source tarball with
# cpack, checks them with lintian, installs both with apt, builds and runs
# the consumers against /usr through pkg-config and find_package, purges the
# packages and checks that nothing of theirs is left on disk.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need cmake make gcc g++ pkg-config dpkg-dev lintian binutils

src=$PWD
build=$src/build-packages
version=$(sed -n 's/^#define ZV_VERSION "\(.*\)"$/\1/p' include/zv.h)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for pkg in libzv0 libzv-dev; do
	if dpkg-query -W "$pkg" >/dev/null 2>&1; then
		echo "packages: $pkg is installed already; remove it first" >&2
		exit 1
	fi
done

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
lintian --pedantic --display-info --fail-on error "${debs[@]}"

# What of the packages' paths is on disk before they are installed.
paths=$work/paths
for deb in "${debs[@]}"; do
	dpkg-deb -c "$deb" | sed 's/^.* \.\(\/[^ ]*\).*$/\1/; s|/$||'
done | sort -u >"$paths"
while read -r path; do
	[ -e "$path" ] || [ -L "$path" ] || echo "$path"
done <"$paths" >"$work/new"

trap 'apt-get purge -y -qq libzv0 libzv-dev >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null

# Fails unless the program $1 loads the packaged library (through /lib where
# /lib is a link to /usr/lib).
check_system_lib() {
	local lib
	lib=$(ldd "$1" | sed -n 's/^.*libzv\.so\.0 => \([^ ]*\) .*$/\1/p')
	[ "$(readlink -f "$lib")" = "/usr/lib/$multiarch/libzv.so.$version" ] ||
		{ echo "$1 does not load the packaged libzv:" >&2; ldd "$1" >&2; return 1; }
}
test "$(pkg-config --modversion zv)" = "$version"
gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/pc" tests/consumers/roundtrip.c \
	$(pkg-config --cflags --libs zv)
"$work/pc"
check_system_lib "$work/pc"
cmake -S tests/consumers/find_package -B "$work/cmake" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
check_system_lib "$work/cmake/consumer"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq libzv0 libzv-dev >/dev/null
left=$(while read -r path; do
	[ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"
done <"$work/new")
if [ -n "$left" ]; then
	echo "packages: left on disk after the purge:" >&2
	echo "$left" >&2
	exit 1
fi
echo "packages: installed, consumed and purged, $(wc -l <"$work/new") paths gone: ${SECONDS}s"
