#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Crash states under QEMU: every write and flush that ext4, xfs and btrfs
# send to the disk while zv_replacedata (default and ZV_NOSYNC, 4 KiB and
# 1 MiB, over a file and creating one, with and without a background sync)
# and the controls save, and a group of 8 files saved by one
# zv_replacecommitv, recorded; the disk at every flush, with up to 20
# subsets and 2 torn writes of each epoch's writes, judged on the host as
# the power-cut stage judges a cut (tests/crashstates/README.md). Each
# workload recorded twice: 132 recordings. Then the four planted faults,
# each in a scratch copy, must be caught where they do harm. Skips, saying why, where no loop device can be mounted.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash tests/crashstates/run.sh --subsets 20 --repeat 2 --jobs 2 | tee "$out"
grep -q '^crashstates: skipped' "$out" || bash tests/crashstates/plant.sh --jobs 2
