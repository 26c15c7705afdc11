#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The crash states of one recorded disk (README.md): checks that the base
image plus the whole log is the disk the guest left, then builds each state
the generator picks, mounts it through a loop device and prints what the
recording's file holds, one line a state:

    NAME MODE KIND EPOCH R B FIRST STATE...

KIND is flush, subset, end, or torn:OFFSET+KEPT/LENGTH for the torn write.

R is the last version whose save had returned before the epoch's end ("-"
for none), B the recording's base version (0: no file) and FIRST its first
new version; STATE is the guest program's check line less its "zvpc: state".
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

TEAR_OVER = 4096


def read_log(path, fs_size):
    """The log's events: ("W", offset, data) for a write to the file system,
    ("F",) for a flush, ("M", words) for a mark past the file system."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"ZVCSLOG1":
        sys.exit(f"{path}: not a crash-state log")
    events, pos, view = [], 8, memoryview(data)
    while pos < len(data):
        if len(data) - pos < 16:
            sys.exit(f"{path}: the last record is cut short")
        kind, length, offset = struct.unpack_from("<IIQ", data, pos)
        pos += 16
        if kind == 1:
            if len(data) - pos < length:
                sys.exit(f"{path}: a write's data is cut short")
            chunk = view[pos : pos + length]
            pos += length
            if offset >= fs_size:
                text = bytes(chunk).split(b"\0", 1)[0].decode()
                events.append(("M", text.split()[1:], offset, chunk))
            else:
                events.append(("W", offset, chunk))
        elif kind == 2:
            events.append(("F",))
        else:
            sys.exit(f"{path}: record of kind {kind}")
    return events


def apply(fd, writes):
    for _, offset, chunk in writes:
        os.pwrite(fd, chunk, offset)


def same_files(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


class Recording:
    def __init__(self, name, mode, base, first):
        self.name, self.mode = name, mode
        self.base, self.first = int(base), int(first)
        self.returned = None
        self.ended = False


def masks(rng, count, limit):
    """Up to limit subsets of count writes, neither none nor all, as bit
    masks: all of them when there are no more than limit."""
    full = (1 << count) - 1
    if count < 20 and full - 1 <= limit:
        return list(range(1, full))
    seen = set()
    while len(seen) < limit:
        m = rng.getrandbits(count)
        if m not in (0, full):
            seen.add(m)
    return sorted(seen)


def pick(writes, mask):
    return [w for j, w in enumerate(writes) if mask >> j & 1]


def states_of(rng, writes, last, subsets, tear):
    """The states of one epoch: (kind, writes kept, in log order)."""
    out = [("flush", [])]
    for m in masks(rng, len(writes), subsets) if writes else []:
        out.append(("subset", pick(writes, m)))
    big = [j for j, w in enumerate(writes) if len(w[2]) > TEAR_OVER]
    for _ in range(2 if big else 0):
        j = rng.choice(big)
        _, offset, chunk = writes[j]
        cut = rng.randrange(1, (len(chunk) - 1) // tear + 1) * tear
        kept = rng.getrandbits(len(writes)) & ~(1 << j)
        torn = [w if k != j else ("W", offset, chunk[:cut])
                for k, w in enumerate(writes) if kept >> k & 1 or k == j]
        out.append((f"torn:{offset}+{cut}/{len(chunk)}", torn))
    if last and writes:
        out.append(("end", writes))
    return out


class Judge:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.lock = threading.Lock()
        self.lines = []

    def one(self, img, rec, kind, epoch):
        loop = None
        for _ in range(20):
            r = subprocess.run(["losetup", "-f", "--show", img], capture_output=True, text=True)
            if r.returncode == 0:
                loop = r.stdout.strip()
                break
        if loop is None:
            os.unlink(img)
            raise RuntimeError(f"losetup: {r.stderr.strip()}")
        mnt = tempfile.mkdtemp(dir=self.work)
        try:
            opts = {"xfs": ["-o", "nouuid"]}.get(self.args.fs, [])
            r = subprocess.run(["mount", "-t", self.args.fs, *opts, loop, mnt],
                               capture_output=True, text=True)
            if r.returncode != 0:
                state = "UNMOUNTABLE " + r.stderr.strip().replace("\n", " ")[:120]
            else:
                try:
                    check = "groupcheck" if rec.mode == "group" else "check"
                    c = subprocess.run([self.args.guest, check, f"{mnt}/{rec.name}/f"],
                                       capture_output=True, text=True)
                    state = c.stdout.strip().removeprefix("zvpc: state ") or "CHECKFAILED"
                finally:
                    subprocess.run(["umount", mnt], check=True)
        finally:
            subprocess.run(["losetup", "-d", loop])
            os.rmdir(mnt)
            os.unlink(img)
        r = "-" if rec.returned is None else rec.returned
        with self.lock:
            self.lines.append(f"{rec.name} {rec.mode} {kind} {epoch} {r} {rec.base} {rec.first} {state}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--base", required=True, help="the disk before the guest booted")
    p.add_argument("--disk", required=True, help="the disk the guest left")
    p.add_argument("--fs", required=True)
    p.add_argument("--fs-size", type=int, required=True)
    p.add_argument("--guest", required=True, help="the guest program, for its check")
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--subsets", type=int, default=20)
    p.add_argument("--tear", type=int, default=4096,
                   help="torn writes keep a multiple of this many bytes")
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--work", required=True, help="a directory for the images (tmpfs is best)")
    p.add_argument("--out", required=True)
    args = p.parse_args()

    events = read_log(args.log, args.fs_size)
    work = tempfile.mkdtemp(dir=args.work)
    cur = os.path.join(work, "durable.img")
    subprocess.run(["cp", "--sparse=always", args.base, cur], check=True)
    judge = Judge(args, work)
    pool = concurrent.futures.ThreadPoolExecutor(args.jobs)
    pending = []
    room = threading.Semaphore(4 * args.jobs)  # images waiting to be judged
    fd = os.open(cur, os.O_RDWR)
    live, epoch, writes, marks, active, n = [], 0, [], [], None, 0

    def submit(rec, kind, kept):
        nonlocal n
        n += 1
        img = os.path.join(work, f"s{n}.img")
        room.acquire()
        subprocess.run(["cp", "--sparse=always", cur, img], check=True)
        sfd = os.open(img, os.O_RDWR)
        try:
            apply(sfd, kept)
        finally:
            os.close(sfd)

        def run(rec=rec, kind=kind, ep=epoch, img=img, r=rec.returned):
            try:
                snap = Recording(rec.name, rec.mode, rec.base, rec.first)
                snap.returned = r
                judge.one(img, snap, kind, ep)
            finally:
                room.release()

        pending.append(pool.submit(run))

    for ev in events + [("END",)]:
        if ev[0] == "W":
            writes.append(ev)
            continue
        if ev[0] == "M":
            word = ev[1]
            marks.append(("W", ev[2], ev[3]))
            if word[0] == "begin":
                active = Recording(*word[1:5])
                live.append(active)
            elif word[0] == "returned" and active:
                active.returned = int(word[1])
            elif word[0] == "end" and active:
                active.ended = True
                active = None
            continue
        # A flush, or the log's end: the epoch closes.
        last = ev[0] == "END"
        for rec in live:
            # A write-less epoch's state is the next one's, judged there
            # against a later return, unless the recording ends here.
            if not writes and not rec.ended and not last:
                continue
            rng = random.Random(f"{args.seed}:{args.log}:{rec.name}:{epoch}")
            for kind, kept in states_of(rng, writes, last or rec.ended, args.subsets, args.tear):
                submit(rec, kind, kept)
        # The next state builds on this one once every copy of it is made;
        # the marks go in too, for the comparison with the guest's disk.
        apply(fd, writes + marks)
        writes, marks = [], []
        live = [active] if active else []
        epoch += 1
    os.close(fd)
    errors = [f.exception() for f in pending if f.exception()]
    pool.shutdown()
    ok = same_files(cur, args.disk)
    with open(args.out, "w") as out:
        for line in judge.lines:
            print(line, file=out)
    shutil.rmtree(work)
    for e in errors:
        print(f"crashstates: {e}", file=sys.stderr)
    if not ok:
        print(f"crashstates: {args.base} plus {args.log} is not {args.disk}", file=sys.stderr)
    sys.exit(1 if errors or not ok else 0)


if __name__ == "__main__":
    main()
