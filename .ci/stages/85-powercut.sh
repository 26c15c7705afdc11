#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Power cuts under QEMU: zv_replacedata's default and ZV_NOSYNC, the durable
# save in 4 KiB pieces, the same with ZV_EXCL, a group of 8 files by one
# zv_replacecommitv, and zv_dumpdata as the control, on ext4, xfs and
# btrfs; and the replace and load suites on Debian's kernel, as root and as
# a normal user, with and without /proc. The default runs on a raw image
# and on a disk that holds writes until flushed, the pieced and exclusive
# saves and the group on the raw image, at least 10 cuts a lane; ZV_NOSYNC
# and zv_dumpdata, whose damage shows in most cuts, on the second disk
# alone, at least 10 too. Each lane goes on to twice its least while the
# stage's 10 minutes allow it (so an idle machine of 4 cores or more runs
# 20 a lane), 4 guests at a time (fewer on fewer cores).
# tests/powercut/run.sh --cuts 50 is the longer run for a release, on both
# disks in every mode.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tests/powercut/run.sh --cuts 10 --side-cuts 10 --time 600 \
	--lanes '^([a-z0-9]+-[a-z]+-(default|suite)|[a-z0-9]+-raw-(pieces|excl|group)|[a-z0-9]+-cache-(nosync|dump)|none-.*)$'
