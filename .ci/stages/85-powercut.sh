#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Power cuts under QEMU: zv_replacedata's default and ZV_NOSYNC, and
# zv_dumpdata as the control, on ext4, xfs and btrfs, each on a raw image and
# on a disk that holds writes until flushed; and the replace and load suites
# on Debian's kernel, as root and as a normal user, with and without /proc.
# 20 cuts in each lane of the default, 10 in the ZV_NOSYNC and zv_dumpdata
# lanes (their damage shows in most cuts), 4 guests at a time (fewer on fewer
# cores). tests/powercut/run.sh --cuts 50 is the longer run for a release.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tests/powercut/run.sh --cuts 20 --side-cuts 10
