#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the replace against its peers in other ecosystems, each save a
program of its own language (protocol in bench/peers/README.md), and writes
bench/replace_peers.md and the same tables into bench/README.md.

replace_peers.py --ext4=DIR --tmpfs=DIR --prog=ARGV [--prog=ARGV ...]
                 [--old=ARGV] [--rounds=N] [--loop=N] [--json=PATH]
                 [--out=MD] [--readme=MD]

ARGV is a program and its first arguments, comma-separated. --old is the C
program linked against 0.2.0: its methods are reported with "@0.2.0". Every
round runs every task once, in a new random order, each task one process
timing a few saves after an untimed first one; a cell's figure is the median
over rounds of each round's median (the JSON keeps each round's). The caller
pins this script (taskset), and so every program it starts, to one set of
CPUs.
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KiB, MiB = 1 << 10, 1 << 20
SIZES = [4 * KiB, 64 * KiB, MiB, 64 * MiB]
PIECE_SIZE, PIECE = 64 * MiB, 64 * KiB
LOAD_SIZES = [4 * KiB, MiB, 256 * MiB]
# Saves timed per process, after the untimed first one.
COUNT = {4 * KiB: 25, 64 * KiB: 15, MiB: 8, 64 * MiB: 3, 256 * MiB: 3}
LOAD_COUNT = {4 * KiB: 101, MiB: 21, 256 * MiB: 3}
LOOP_SIZE = 4 * KiB
STEP_SIZE = 4 * KiB
# The by-hand saves that add the library's guarantees one at a time, from the
# plainest pattern to the library, with what each step adds.
STEPS = [("c_excl", "a temporary file created under a name"),
         ("c_tmpfile", "an unnamed file instead, named just before the rename: no name "
          "left by a kill while it is written"),
         ("steps_dirfd", "every step relative to one directory descriptor, the target "
          "examined there: the path resolved once"),
         ("steps_acl", "the old file's access ACL read, through /proc/thread-self/fd/D/NAME"),
         ("steps_owner", "its owner, group and mode set on the new file (fchown, fchmod)"),
         ("zv", "`zv_replacedata`: links followed, protected links and magic links refused, "
          "the ACL and group rule kept, a unique temporary name")]
OLD = "@0.2.0"
PROMISES = ["durable", "atomic"]
PROMISE_TEXT = {"durable": "durable (file and directory synced)", "atomic": "atomic, not synced"}
# libzv's saves, each set against the peers of its promise: the atomic
# promise is kept by ZV_NOSYNC and by ZV_LAZY, which waits for no write-out.
LIBZV = [("durable", "zv", ""), ("atomic", "zv", ""), ("atomic", "zv_lazy", ", `ZV_LAZY`")]
# Calls of a language runtime's scheduler, on any thread, left out of the
# system calls of one save.
RUNTIME_CALLS = {"futex", "nanosleep", "sched_yield", "epoll_pwait", "epoll_wait",
                 "rt_sigreturn", "tgkill", "sigaltstack", "rt_sigprocmask", "clone", "clone3"}
# Calls an older strace names by number (getxattrat: strace 6.13 on).
CALL_NAMES = {"syscall_0x1d0": "getxattrat"}
BEGIN = "<!-- replace peers: written by bench/replace_run.sh -->"
END = "<!-- end of replace peers -->"


def size_text(n):
    return f"{n // MiB} MiB" if n >= MiB else f"{n // KiB} KiB"


def time_text(ns):
    return f"{ns / 1e6:.2f} ms" if ns >= 1e6 else f"{ns / 1e3:.1f} µs"


class Program:
    def __init__(self, argv, suffix=""):
        self.argv, self.suffix = argv, suffix
        out = subprocess.run(argv + ["--methods"], capture_output=True, text=True, check=True)
        self.methods = {}
        for line in out.stdout.split("\n"):
            if line.strip():
                name, promises, kinds = line.split()
                # Of an older library, only its own saves and loads.
                if not suffix or name in ("zv", "load"):
                    self.methods[name + suffix] = (set(promises.split(",")), kinds)

    def run(self, method, promise, path, size, count, piece, env=None, wrap=()):
        argv = list(wrap) + self.argv + [method[: len(method) - len(self.suffix)], promise,
                                         path, str(size), str(count), str(piece)]
        out = subprocess.run(argv, capture_output=True, text=True, env=env)
        if out.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: exit {out.returncode}: {out.stderr.strip()}")
        lines = out.stdout.split()
        total = lines.index("total")
        return [int(x) for x in lines[:total]], int(lines[total + 1]), int(lines[total + 2])


def clean(d):
    for name in os.listdir(d):
        os.unlink(os.path.join(d, name))


def methods_for(programs, promise, kind):
    return [(p, m) for p in programs for m, (promises, kinds) in p.methods.items()
            if promise in promises and kinds == kind]


def tasks(programs, fss):
    """Every (key, program, method, promise, dir, size, count, piece) of one round."""
    out = []
    for fs, d in fss.items():
        for promise in PROMISES:
            for p, m in methods_for(programs, promise, "whole"):
                for s in SIZES:
                    out.append((("whole", fs, promise, s, m), p, m, promise, d, s, COUNT[s], 0))
            for p, m in methods_for(programs, promise, "steps"):
                out.append((("steps", fs, promise, STEP_SIZE, m), p, m, promise, d, STEP_SIZE,
                            COUNT[STEP_SIZE], 0))
            # The pieced saves, and the library's save of the same bytes whole.
            pieced = methods_for(programs, promise, "pieces")
            if pieced:
                pieced += [(p, m) for p, m in methods_for(programs, promise, "whole") if m == "zv"]
            for p, m in pieced:
                piece = 0 if m == "zv" else PIECE
                out.append((("pieces", fs, promise, PIECE_SIZE, m), p, m, promise, d,
                            PIECE_SIZE, COUNT[PIECE_SIZE], piece))
    for p, m in methods_for(programs, "none", "load"):
        for s in LOAD_SIZES:
            out.append((("load", "tmpfs", "none", s, m), p, m, "none", fss["tmpfs"], s,
                        LOAD_COUNT[s], 0))
    return out


# Each key's figure per round (or per pass of the loops), in round order, so
# that two methods are compared round by round.
SAMPLES = {}


def paired(a, b):
    """The median over rounds of a's figure over b's in the same round."""
    return statistics.median(x / y for x, y in zip(SAMPLES[a], SAMPLES[b]))


def grouped(todo, cell):
    """todo in a new random order that keeps each cell's methods together (in
    a random order of their own): the methods compared with each other run
    within moments of each other, whatever the machine does over minutes."""
    cells = {}
    for task in todo:
        cells.setdefault(cell(task), []).append(task)
    order = list(cells.values())
    random.shuffle(order)
    out = []
    for tasks_of_cell in order:
        random.shuffle(tasks_of_cell)
        out += tasks_of_cell
    return out


def run_rounds(programs, fss, rounds):
    todo = tasks(programs, fss)
    for r in range(rounds):
        start = time.monotonic()
        for key, p, m, promise, d, s, count, piece in grouped(todo, lambda t: t[0][:4]):
            path = os.path.join(d, f"{m}_{promise}_{s}")
            times, _, _ = p.run(m, promise, path, s, count, piece)
            SAMPLES.setdefault(key, []).append(statistics.median(times))
            clean(d)
        print(f"replace_peers: round {r + 1} of {rounds}: {time.monotonic() - start:.0f} s",
              file=sys.stderr)
    return {k: statistics.median(v) for k, v in SAMPLES.items()}


def run_loops(programs, fss, n, passes):
    walls, cpus = {}, {}
    todo = [(fs, d, promise, p, m) for fs, d in fss.items() for promise in PROMISES
            for p, m in methods_for(programs, promise, "whole")]
    for _ in range(passes):
        for fs, d, promise, p, m in grouped(todo, lambda t: t[:3]):
            _, wall, cpu = p.run(m, promise, os.path.join(d, m), LOOP_SIZE, n, 0)
            walls.setdefault((fs, promise, m), []).append(wall)
            cpus.setdefault((fs, promise, m), []).append(cpu)
            SAMPLES.setdefault(("loop", fs, promise, m), []).append(wall)
            SAMPLES.setdefault(("loop cpu", fs, promise, m), []).append(cpu)
            clean(d)
    return ({k: statistics.median(v) for k, v in walls.items()},
            {k: statistics.median(v) for k, v in cpus.items()})


LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. )?([a-z_0-9]+)(\(.*)?$")


def trace(programs, d, out_dir):
    """The system calls of one save in each mode on d, in order."""
    env = dict(os.environ, ZV_BENCH_MARK="1")
    calls = {}
    for promise in PROMISES:
        for kind, size, piece in (("whole", 4 * KiB, 0), ("pieces", 16 * KiB, 4 * KiB)):
            for p, m in methods_for(programs, promise, kind):
                log = os.path.join(out_dir, f"strace_{m}_{promise}.txt")
                p.run(m, promise, os.path.join(d, m), size, 1, piece, env=env,
                      wrap=["strace", "-f", "-qq", "-s", "24", "-o", log])
                clean(d)
                calls[(m, promise, kind)] = marked(log)
    return calls


def marked(log):
    """The calls between the two marks (close(-1)), as "name(args) = result"."""
    out, inside, marker_tid = [], False, None
    with open(log) as f:
        for line in f:
            m = LINE.match(line.strip())
            if not m or "resumed>" in line:
                continue
            tid, name, rest = m.group(1), CALL_NAMES.get(m.group(2), m.group(2)), m.group(3) or ""
            if name == "close" and re.match(r"\(-1(\)| <unfinished)", rest):
                if inside:
                    break
                inside, marker_tid = True, tid
                continue
            if not inside or name in RUNTIME_CALLS or (name == "getpid" and tid != marker_tid):
                continue
            out.append(name + rest.replace(" <unfinished ...>", ""))
    return out


def ratio_row(t, fs, promise, size, method="zv"):
    zv = t.get(("whole", fs, promise, size, method))
    peers = {m: v for (k, f, pr, s, m), v in t.items()
             if (k, f, pr, s) == ("whole", fs, promise, size) and not m.startswith("zv")}
    if zv is None or not peers:
        return None
    best = min(peers, key=peers.get)
    key = ("whole", fs, promise, size)
    return zv, best, peers[best], paired(key + (method,), key + (best,))


def report(t, walls, cpus, calls, ctx):
    lines = [
        f"Run by `bench/replace_run.sh` on {ctx['date']}, {ctx['rounds']} interleaved rounds, "
        f"every program pinned to CPUs {ctx['cpus']}; ext4 under {ctx['ext4']}, tmpfs under "
        f"{ctx['tmpfs']}; kernel {ctx['kernel']}. Each round runs the cells in a new random "
        "order, and the methods of one cell one after another, in a random order too. A time "
        "is the median over rounds of one process's median save (saves per process: "
        + ", ".join(f"{COUNT[s]} at {size_text(s)}" for s in SIZES) + "); a ratio is the "
        "median over rounds of the two methods' ratio in the same round.",
        "",
        "libzv's save time over that of the fastest peer with the same promise (the one with "
        "the lowest median, named; at most 1.00x is the target):",
        "",
        "| fs | promise | " + " | ".join(size_text(s) for s in SIZES) + " |",
        "|---|---|" + "---|" * len(SIZES),
    ]
    for fs in ctx["fss"]:
        for promise, method, note in LIBZV:
            rows = [ratio_row(t, fs, promise, s, method) for s in SIZES]
            if not any(rows):
                continue
            cells = ["" if r is None else f"{r[3]:.2f}x ({r[1]})" for r in rows]
            lines.append(f"| {fs} | {PROMISE_TEXT[promise]}{note} | " + " | ".join(cells) + " |")
    lines += ["", "Median time of one save, each method:", "",
              "| fs | promise | method | " + " | ".join(size_text(s) for s in SIZES) + " |",
              "|---|---|---|" + "---|" * len(SIZES)]
    for fs in ctx["fss"]:
        for promise in PROMISES:
            ms = sorted({m for (k, f, pr, s, m) in t if (k, f, pr) == ("whole", fs, promise)})
            for m in ms:
                lines.append(f"| {fs} | {promise} | {m} | " + " | ".join(
                    time_text(t[("whole", fs, promise, s, m)]) for s in SIZES) + " |")
    steps = [(fs, promise) for fs in ctx["fss"] for promise in PROMISES
             if any(k[0] == "steps" and k[1:3] == (fs, promise) for k in t)]
    if steps:
        lines += ["", "What each guarantee costs: by-hand saves of 4 KiB that add the library's "
                  "steps one at a time (bench/replace_peer.c), median time and the step's cost "
                  "over the one before:", "",
                  "| step | " + " | ".join(f"{fs}, {pr}" for fs, pr in steps) + " |",
                  "|---|" + "---|" * len(steps)]
        prev = {}
        for m, text in STEPS:
            cells = []
            for fs, pr in steps:
                v = t.get(("whole", fs, pr, STEP_SIZE, m), t.get(("steps", fs, pr, STEP_SIZE, m)))
                if v is None:
                    cells.append("")
                    continue
                step = "" if (fs, pr) not in prev else f" ({(v - prev[(fs, pr)]) / 1e3:+.1f} µs)"
                cells.append(time_text(v) + step)
                prev[(fs, pr)] = v
            lines.append(f"| `{m}`: {text} | " + " | ".join(cells) + " |")
    reserve = [(fs, pr) for fs in ctx["fss"] for pr in PROMISES
               if ("whole", fs, pr, SIZES[-1], "c_fallocate") in SAMPLES]
    if reserve:
        lines += ["", "The space reserved before writing (`fallocate`): `c_fallocate`'s time over "
                  "`c_excl`'s, round by round (below 1.00x it gains):", "",
                  "| fs | promise | " + " | ".join(size_text(s) for s in SIZES) + " |",
                  "|---|---|" + "---|" * len(SIZES)]
        for fs, pr in reserve:
            lines.append(f"| {fs} | {pr} | " + " | ".join(
                f"{paired(('whole', fs, pr, s, 'c_fallocate'), ('whole', fs, pr, s, 'c_excl')):.2f}x"
                for s in SIZES) + " |")
    lines += ["", f"{ctx['loop']:,} saves of 4 KiB in one loop, one process each, median of "
              f"{ctx['loop_passes']} passes: libzv's wall time and CPU time "
              "(getrusage: user and system, all threads) over those of the peer fastest by "
              "wall time, in the same pass:", "",
              "| fs | promise | libzv wall | CPU | fastest peer | its wall | CPU | wall ratio | CPU ratio |",
              "|---|---|---|---|---|---|---|---|---|"]
    for fs in ctx["fss"]:
        for promise, method, note in LIBZV:
            key = (fs, promise, method)
            peers = {m: w for (f, pr, m), w in walls.items()
                     if (f, pr) == (fs, promise) and not m.startswith("zv")}
            if key not in walls or not peers:
                continue
            b = min(peers, key=peers.get)
            pk = (fs, promise, b)
            lines.append(f"| {fs} | {promise}{note} | {walls[key] / 1e6:.1f} ms | {cpus[key] / 1e6:.1f} ms "
                         f"| {b} | {walls[pk] / 1e6:.1f} ms | {cpus[pk] / 1e6:.1f} ms "
                         f"| {paired(('loop',) + key, ('loop',) + pk):.2f}x "
                         f"| {paired(('loop cpu',) + key, ('loop cpu',) + pk):.2f}x |")
    lines += ["", "All loops (wall / CPU):", "", "| fs | promise | method | wall | CPU |",
              "|---|---|---|---|---|"]
    for (fs, promise, m) in sorted(walls):
        lines.append(f"| {fs} | {promise} | {m} | {walls[(fs, promise, m)] / 1e6:.1f} ms "
                     f"| {cpus[(fs, promise, m)] / 1e6:.1f} ms |")
    # The targets of the pieced save and of the comparison with 0.2.0: speed,
    # the reference's time over libzv's, round by round.
    checks = []

    def check(text, num, den, ok):
        if num in SAMPLES and den in SAMPLES:
            r = paired(num, den)
            checks.append((text, r, ok(r)))

    small = ("whole", "tmpfs", "atomic", 4 * KiB)
    check("`ZV_NOSYNC` 4 KiB on tmpfs, time over the by-hand O_EXCL pattern's, at most 1.20x",
          small + ("zv",), small + ("c_excl",), lambda r: r <= 1.2)
    for s in SIZES:
        r = ratio_row(t, "ext4", "atomic", s, "zv_lazy")
        if r:
            key = ("whole", "ext4", "atomic", s)
            check(f"ext4, atomic, {size_text(s)}: `ZV_LAZY` over the fastest peer with the same "
                  f"promise ({r[1]}), at most 1.05x", key + ("zv_lazy",), key + (r[1],),
                  lambda x: x <= 1.05)
    for fs in ctx["fss"]:
        for promise in PROMISES:
            key = ("pieces", fs, promise, PIECE_SIZE)
            check(f"{fs}, {promise}: 64 MiB in 64 KiB pieces against `zv_replacedata` of the "
                  "same bytes, speed at least 0.95x", key + ("zv",), key + ("zv_pieces",),
                  lambda r: r >= 0.95)
            peers = {m: v for (k, f, pr, s, m), v in t.items()
                     if (k, f, pr) == key[:3] and not m.startswith("zv")}
            if peers:
                b = min(peers, key=peers.get)
                check(f"{fs}, {promise}: 64 MiB in 64 KiB pieces against the fastest pieced "
                      f"peer ({b}), speed at least 1.0x", key + (b,), key + ("zv_pieces",),
                      lambda r: r >= 1.0)
            for s in SIZES:
                key = ("whole", fs, promise, s)
                check(f"{fs}, {promise}, {size_text(s)}: `zv_replacedata` against 0.2.0, speed "
                      "at least 0.97x", key + ("zv" + OLD,), key + ("zv",), lambda r: r >= 0.97)
    for s in LOAD_SIZES:
        key = ("load", "tmpfs", "none", s)
        check(f"`zv_undumpdata` of {size_text(s)} (tmpfs) against 0.2.0, speed at least 0.98x",
              key + ("load" + OLD,), key + ("load",), lambda r: r >= 0.98)
    if checks:
        lines += ["", "Further targets:", "", "| target | measured | met |", "|---|---|---|"]
        lines += [f"| {text} | {r:.2f}x | {'yes' if ok else 'no'} |" for text, r, ok in checks]
    pieced = sorted({(f, pr, m) for (k, f, pr, s, m) in t if k == "pieces"})
    if pieced:
        lines += ["", "64 MiB saved in 64 KiB pieces (`zv` is `zv_replacedata` of the whole "
                  "block), median time:", "", "| fs | promise | method | time |", "|---|---|---|---|"]
        lines += [f"| {f} | {pr} | {m} | {time_text(t[('pieces', f, pr, PIECE_SIZE, m)])} |"
                  for f, pr, m in pieced]
    loads = sorted({m for (k, f, pr, s, m) in t if k == "load"})
    if loads:
        lines += ["", "`zv_undumpdata` of a regular file on tmpfs, median time:", "",
                  "| method | " + " | ".join(size_text(s) for s in LOAD_SIZES) + " |",
                  "|---|" + "---|" * len(LOAD_SIZES)]
        lines += [f"| {m} | " + " | ".join(time_text(t[("load", "tmpfs", "none", s, m)])
                                           for s in LOAD_SIZES) + " |" for m in loads]
    lines += ["", "System calls of one save over an existing file on tmpfs (4 KiB; the pieced "
              "ones 16 KiB in 4 KiB pieces), in order, traced with `strace -f`; the calls of a "
              "runtime's scheduler (" + ", ".join(sorted(RUNTIME_CALLS)) + ", and `getpid` "
              "from another thread) are left out:", "",
              "| method | promise | calls | in order |", "|---|---|---|---|"]
    for (m, promise, kind), cs in sorted(calls.items()):
        names = ", ".join(c.split("(")[0] for c in cs)
        lines.append(f"| {m} | {promise} | {len(cs)} | {names} |")
    for (m, promise, kind), cs in sorted(calls.items()):
        if m.startswith("zv") or m.startswith("c_"):
            lines += ["", f"`{m}`, {promise}:", "", "```"] + cs + ["```"]
    return lines


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--ext4", required=True)
    a.add_argument("--tmpfs", required=True)
    a.add_argument("--prog", action="append", default=[])
    a.add_argument("--old")
    a.add_argument("--rounds", type=int, default=9)
    a.add_argument("--loop", type=int, default=2000)
    a.add_argument("--loop-passes", type=int, default=3)
    a.add_argument("--json")
    a.add_argument("--out")
    a.add_argument("--readme")
    a.add_argument("--cpus", default="?")
    args = a.parse_args()
    programs = [Program(p.split(",")) for p in args.prog]
    if args.old:
        programs.append(Program(args.old.split(","), OLD))
    dirs = {fs: tempfile.mkdtemp(prefix="zv_replace_peers.", dir=base)
            for fs, base in (("ext4", args.ext4), ("tmpfs", args.tmpfs))}
    try:
        t = run_rounds(programs, dirs, args.rounds)
        print("replace_peers: the loops", file=sys.stderr)
        walls, cpus = run_loops(programs, dirs, args.loop, args.loop_passes)
        calls = trace(programs, dirs["tmpfs"], os.path.dirname(args.json or ".") or ".") \
            if shutil.which("strace") else {}
    finally:
        for d in dirs.values():
            shutil.rmtree(d, ignore_errors=True)
    ctx = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "rounds": args.rounds,
           "cpus": args.cpus, "ext4": args.ext4, "tmpfs": args.tmpfs, "kernel": os.uname().release,
           "fss": list(dirs), "loop": args.loop, "loop_passes": args.loop_passes}
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"context": ctx, "medians": [[list(k), v] for k, v in t.items()],
                       "loops": [[list(k), walls[k], cpus[k]] for k in walls],
                       "calls": [[list(k), v] for k, v in calls.items()],
                       "samples": [[list(k), v] for k, v in SAMPLES.items()]}, f, indent=1)
    lines = report(t, walls, cpus, calls, ctx)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Replacing a file: libzv against its peers\n\n" + "\n".join(lines) + "\n")
    if args.readme:
        with open(args.readme) as f:
            readme = f.read()
        start, end = readme.index(BEGIN) + len(BEGIN), readme.index(END)
        with open(args.readme, "w") as f:
            f.write(readme[:start] + "\n" + "\n".join(lines) + "\n" + readme[end:])
    print("\n".join(lines))


main()
