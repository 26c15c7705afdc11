#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole CI, .ci/run, as root in a fresh minimal tree of the Debian
# release $1 (default: this machine's), in a clone of this tree's HEAD: CI on
# another release without a machine of it. The stages that make Debian trees
# of their own skip themselves there (ZV_IN_TREE tells them). The log goes
# to build-in-tree/RELEASE.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/lib.sh
own_mounts "$@"

release=${1:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
logs=$PWD/build-in-tree
mkdir -p "$logs"
root=$(mktemp -d)
trap 'tree_remove "$root"' EXIT
tree_make -r "$release" "$root"
echo "in-tree: $release tree made in ${SECONDS}s"
git clone --quiet "$PWD" "$root/root/libzv"
git -C "$root/root/libzv" checkout --quiet --detach "$(git rev-parse HEAD)"
tree_run "$root" root "cd libzv && CI=true ZV_IN_TREE=$release bash .ci/run" 2>&1 | tee "$logs/$release.log"
echo "in-tree: .ci/run passed in the $release tree: ${SECONDS}s"
