#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns zv_replace_bench's JSON into a Markdown table of median times and the
ratios the replace is held to.

replace_report.py RESULTS.json OUT.md
"""
import json
import sys

NAMES = {
    "dumpdata": "`zv_dumpdata` (in place)",
    "zv_nosync": "`zv_replacedata`, `ZV_NOSYNC`",
    "zv_nosync_acl": "`zv_replacedata`, `ZV_NOSYNC`, over a file with an ACL",
    "zv_lazy": "`zv_replacedata`, `ZV_LAZY`",
    "by_hand": "by hand: O_TMPFILE, write, link, rename",
    "zv": "`zv_replacedata` (durable)",
    "by_hand_sync": "by hand: write, link, fsync file, rename, fsync directory",
    "glib": "`g_file_set_contents` (GLib 2.74 syncs the file and the directory)",
}
SIZES = {4096: "4 KiB", 64 << 20: "64 MiB"}


BEGIN = "<!-- replace results: written by bench/replace_run.sh -->"
END = "<!-- end of replace results -->"


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out, cpu = {}, {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        _, method, size = b["run_name"].split("/")[:3]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        out[(method, int(size))] = b["real_time"] * scale
        cpu[(method, int(size))] = b["cpu_time"] * scale
    return out, cpu, data["context"]


def fmt(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.1f} µs"


def main():
    t, cpu, ctx = medians(sys.argv[1])
    lines = [
        "# Replacing an existing file",
        "",
        "Median of 9 interleaved repetitions by `bench/replace_run.sh`, on ext4 under",
        f"/var/tmp, {ctx.get('num_cpus')} CPUs, {ctx.get('date')}.",
        "",
        "| Method | " + " | ".join(SIZES.values()) + " |",
        "|---|" + "---|" * len(SIZES),
    ]
    for key, name in NAMES.items():
        if all((key, s) in t for s in SIZES):
            lines.append(f"| {name} | " + " | ".join(fmt(t[(key, s)]) for s in SIZES) + " |")
    lines += [
        "",
        "Targets, on the median wall-clock times; the CPU-time ratio beside each shows what",
        "the process itself spent, apart from waiting on the disk.",
        "",
        "| Target | Measured | CPU time | Met |",
        "|---|---|---|---|",
    ]

    def ratio(a, b, s):
        return t[(a, s)] / t[(b, s)], cpu[(a, s)] / cpu[(b, s)]

    checks = [
        ("4 KiB `ZV_NOSYNC` / 4 KiB `zv_dumpdata`, at most 1.5",
         ratio("zv_nosync", "dumpdata", 4096), lambda r: r <= 1.5),
        ("4 KiB by hand / 4 KiB `zv_dumpdata` (for reference)", ratio("by_hand", "dumpdata", 4096), None),
        ("4 KiB `ZV_NOSYNC` / by hand (for reference: the directory descriptor, owner, mode, ACL)",
         ratio("zv_nosync", "by_hand", 4096), None),
        ("4 KiB `ZV_NOSYNC` with an ACL / without (for reference)",
         ratio("zv_nosync_acl", "zv_nosync", 4096), None),
        ("64 MiB `ZV_NOSYNC` / 64 MiB `zv_dumpdata`, at most 1.0",
         ratio("zv_nosync", "dumpdata", 64 << 20), lambda r: r <= 1.0),
    ]
    if all(("zv_lazy", s) in t for s in SIZES):
        for s, label in SIZES.items():
            checks.append((f"{label} `ZV_LAZY` / by hand (the same promise), at most 1.05",
                           ratio("zv_lazy", "by_hand", s), lambda r: r <= 1.05))
    for s, label in SIZES.items():
        checks.append((f"{label}: by hand with syncs / durable replace, at least 0.95",
                       ratio("by_hand_sync", "zv", s), lambda r: r >= 0.95))
    for text, (r, c), ok in checks:
        met = "" if ok is None else ("yes" if ok(r) else "no")
        lines.append(f"| {text} | {r:.2f} | {c:.2f} | {met} |")
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(lines) + "\n")
    # bench/README.md shows the same tables, between its two markers.
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as f:
            readme = f.read()
        start, end = readme.index(BEGIN) + len(BEGIN), readme.index(END)
        with open(sys.argv[3], "w") as f:
            f.write(readme[:start] + "\n" + "\n".join(lines[2:]) + "\n" + readme[end:])


main()
