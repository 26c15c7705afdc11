#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns zv_bench's JSON output into a Markdown table and an SVG chart.

usage: report.py BENCH.json [BENCH.json ...] RESULTS.md CHART.svg
       report.py --chart RESULTS.md CHART.svg   (redraws the chart of an earlier run)

Each figure is the median of the repetitions. A ratio is the library's rate
over the peer's (above 1: the library is faster), taken from the median real
times, so it holds for empty files too.
"""

import json
import math
import os
import platform
import subprocess
import sys

# Other ecosystems' standard whole-file reads (GLib's in zv_first_load, the others
# in bench/peers), where built.
ECOSYSTEMS = ["glib", "go", "rust", "python"]
PEERS = {
    "load": ["zv_fd", "by_hand", "ifstream_vector", "ifstream_rdbuf", "fread", "mmap_memcpy",
             "read_into_touched", "read_into_touched_page"],
    "steady": ["by_hand", "fread", "mmap_memcpy"] + ECOSYSTEMS,
    "save": ["by_hand", "ofstream", "fwrite"],
    "cold": ["by_hand", "by_hand_sequential", "by_hand_willneed"],
    "fresh": ["by_hand", "ifstream_vector", "ifstream_rdbuf", "fread", "mmap_memcpy"]
    + ECOSYSTEMS,
    "status": ["by_hand"],
    "pipe": ["doubling", "go", "python"],
}
TITLES = {
    "load": "Loads, repeated in one process",
    "steady": "Loads, repeated in one small program per method and size, run as the other "
              "languages' peers are (15 processes of 6 loads, the first two of each dropped)",
    "fresh": "First load in a fresh process (one new program image per sample, after an untimed "
             "load of a 1-byte file the same way)",
    "cold": "Loads from the disk, the file evicted from the page cache before each sample",
    "save": "Saves",
    "status": "/proc/self/status (a size of 0) opened, read to its end and closed, by "
              "zv_undumpfd and by a read loop by hand",
    "pipe": "A 64 MiB pipe read to its end by zv_undumpfd, a doubling loop in C, Go's "
            "io.ReadAll and Python's sys.stdin.buffer.read() (a new process per sample)",
}
COLOURS = ["#000000", "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
           "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939", "#8c6d31",
           "#843c39", "#7b4173"]


def medians(path):
    """{(op, method, size): (real_time_ns, bytes_per_second)} of the medians."""
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        op, method, size = b["run_name"].split("/")[:3]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        out[(op, method, int(size))] = (b["real_time"] * scale, b.get("bytes_per_second", 0.0))
    return data.get("context", {}), out


def human_size(n):
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift} {unit}"
    return f"{n} B"


def rate(bps):
    return f"{bps / 2**30:.2f}" if bps >= 2**30 / 100 else f"{bps / 2**20:.1f} Mi"


def ratio(m, op, size, peer):
    return m[(op, peer, size)][0] / m[(op, "zv", size)][0]


def sizes_of(m, op):
    return sorted({s for (o, _, s) in m if o == op})


def peers_of(m, op):
    """The peers measured at every size of op."""
    return [p for p in PEERS[op] if all((op, p, s) in m for s in sizes_of(m, op))]


def table(m, op):
    peers = peers_of(m, op)
    head = ["size", "zv"] + peers + [f"zv / {p}" for p in peers]
    rows = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for s in sizes_of(m, op):
        cells = [human_size(s)] + [rate(m[(op, x, s)][1]) for x in ["zv"] + peers]
        cells += [f"{ratio(m, op, s, p):.2f}" for p in peers]
        rows.append("| " + " | ".join(cells) + " |")
    return "\n".join(rows)


def targets(m):
    """(what, measured, needed) for each figure the library promises."""
    kib4, mib = 4 << 10, 1 << 20
    out = [
        ("4 KiB load vs by hand", ratio(m, "load", kib4, "by_hand"), 0.95),
        ("4 KiB load vs ifstream into vector", ratio(m, "load", kib4, "ifstream_vector"), 1.4),
        ("4 KiB load vs ifstream rdbuf into string",
         ratio(m, "load", kib4, "ifstream_rdbuf"), 1.4),
        ("256 MiB load vs malloc and read by hand", ratio(m, "load", 256 * mib, "by_hand"), 3.5),
        ("256 MiB load vs read into touched, page-aligned memory",
         ratio(m, "load", 256 * mib, "read_into_touched_page"), 0.65),
        ("256 MiB save vs write loop by hand", ratio(m, "save", 256 * mib, "by_hand"), 0.95),
    ]
    for size in (kib4, mib, 256 * mib):
        if ("load", "zv_fd", size) in m:
            out.append((f"{human_size(size)} load by descriptor (open and close counted) vs "
                        "zv_undumpdata", 1 / ratio(m, "load", size, "zv_fd"), 0.95))
    for size in sizes_of(m, "status"):
        out.append(("/proc/self/status vs a read loop by hand",
                    ratio(m, "status", size, "by_hand"), 0.95))
    for size in sizes_of(m, "pipe"):
        rivals = peers_of(m, "pipe")
        if rivals:
            out.append((f"{human_size(size)} pipe vs the fastest of {', '.join(rivals)}",
                        min(ratio(m, "pipe", size, p) for p in rivals), 1.0))
    if ("fresh", "zv", mib) in m:
        for size, need in ((mib, 1.15), (16 * mib, 2.2), (64 * mib, 3.0), (256 * mib, 3.0)):
            out.append((f"first load of {human_size(size)} vs by hand",
                        ratio(m, "fresh", size, "by_hand"), need))
    # By hand from the benchmark's own interleaved runs where there are any;
    # the other languages against the library run the same way as they are.
    for mode, own, cross in (("steady", "load", "steady"), ("first load", "fresh", "fresh")):
        sizes = [s for s in sizes_of(m, own) if s > 0]
        if sizes:
            out.append((f"{mode}: worst size vs malloc and read by hand",
                        min(ratio(m, own, s, "by_hand") for s in sizes), 0.95))
        op, sizes = cross, [s for s in sizes_of(m, cross) if s > 0]
        rivals = [p for p in ["by_hand"] + ECOSYSTEMS if p in peers_of(m, op)]
        for small, need in ((True, 0.95), (False, 1.0)):
            part = [s for s in sizes if (s < mib) == small]
            if part:
                worst = min(min(ratio(m, op, s, p) for p in rivals) for s in part)
                out.append((f"{mode}: worst size {'below' if small else 'from'} 1 MiB vs the "
                            f"fastest of {', '.join(rivals)}", worst, need))
    return out


def run(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return ""


def machine():
    cpu = next((l.split(":", 1)[1].strip() for l in run(["lscpu"]).splitlines()
                if l.startswith("Model name")), platform.processor() or "unknown CPU")
    if "CS_GNU_LIBC_VERSION" in os.confstr_names:
        libc = os.confstr("CS_GNU_LIBC_VERSION")
    else:
        libc = " ".join(platform.libc_ver())
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            thp = f.read().strip()
    except OSError:
        thp = "not available"
    return (f"{cpu}, {os.cpu_count()} cores; Linux {platform.release()}; {libc}; "
            f"transparent huge pages: {thp}")


def ops(m):
    return [op for op in TITLES if sizes_of(m, op)]


def markdown(context, m):
    lines = [f"Measured on: {machine()}; run of {context.get('date', '')}.", ""]
    for op in ops(m):
        lines += [f"**{TITLES[op]}**, throughput in GiB/s (Mi: MiB/s), "
                  "then the library's speed over each peer's:", "", table(m, op), ""]
    lines += ["| target | measured | needed | |", "|---|---|---|---|"]
    for what, got, need in targets(m):
        verdict = "met" if got >= need else "MISSED"
        lines.append(f"| {what} | {got:.2f}x | {need:.2f}x | {verdict} |")
    return "\n".join(lines) + "\n"


# Short titles for the chart's panels; TITLES says in full what each measures.
PANEL_TITLES = {
    "load": "Loads, repeated in one process",
    "steady": "Loads, a small program per method",
    "fresh": "First load in a fresh process",
    "cold": "Loads from disk, page cache evicted",
    "save": "Saves, repeated in one process",
}
COLUMNS = 2


def short_size(n):
    return human_size(n).replace(" ", "").replace("iB", "")


def chart(m):
    """The panels in a grid of COLUMNS, each method in one colour throughout."""
    methods = ["zv"] + list(dict.fromkeys(p for op in PEERS for p in PEERS[op]))
    colour = {x: COLOURS[k % len(COLOURS)] for k, x in enumerate(methods)}
    panel, legend, pad_l, head = 300, 215, 70, 44
    ph, title_h, ticks_h, gap = 300, 34, 48, 16
    cell_w, cell_h = pad_l + panel + legend, title_h + ph + ticks_h + gap
    # Only what was measured at several sizes makes a line.
    charted = [op for op in ops(m) if len([s for s in sizes_of(m, op) if s > 0]) > 1]
    rows = -(-len(charted) // COLUMNS)
    w, h = COLUMNS * cell_w, head + rows * cell_h
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
           f'viewBox="0 0 {w} {h}" font-family="sans-serif" font-size="14">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           f'<text x="{pad_l}" y="26" font-size="16">Throughput in GB/s (log scale) against '
           'file size; files hot in the page cache but for the disk panel; libzv in black</text>']
    rates = [v[1] for v in m.values() if v[1] > 0]
    lo, hi = math.floor(math.log10(min(rates))), math.ceil(math.log10(max(rates)))

    for i, op in enumerate(charted):
        x0 = pad_l + (i % COLUMNS) * cell_w
        top = head + (i // COLUMNS) * cell_h + title_h

        def y(v):
            return top + ph * (hi - math.log10(v)) / (hi - lo)

        sizes = [s for s in sizes_of(m, op) if s > 0]
        xs = {s: x0 + panel * k / (len(sizes) - 1) for k, s in enumerate(sizes)}
        svg.append(f'<text x="{x0}" y="{top - 10}" font-size="17" '
                   f'font-weight="bold">{PANEL_TITLES[op]}</text>')
        svg.append(f'<rect x="{x0}" y="{top}" width="{panel}" height="{ph}" '
                   'fill="none" stroke="#888"/>')
        for e in range(lo, hi + 1):
            for mant in (1, 2, 5):
                v = mant * 10**e
                if math.log10(v) > hi:
                    continue
                svg.append(f'<line x1="{x0}" x2="{x0 + panel}" y1="{y(v):.1f}" '
                           f'y2="{y(v):.1f}" stroke="#ddd"/>')
                svg.append(f'<text x="{x0 - 5}" y="{y(v) + 5:.1f}" text-anchor="end">'
                           f'{v / 1e9:g}</text>')
        for s, x in xs.items():
            svg.append(f'<text x="{x:.1f}" y="{top + ph + 20}" text-anchor="middle">'
                       f'{short_size(s)}</text>')
        svg.append(f'<text x="{x0 + panel / 2}" y="{top + ph + 40}" text-anchor="middle">'
                   'file size (bytes)</text>')
        for k, method in enumerate(["zv"] + peers_of(m, op)):
            pts = " ".join(f"{xs[s]:.1f},{y(m[(op, method, s)][1]):.1f}" for s in sizes)
            width = 3.5 if method == "zv" else 1.8
            svg.append(f'<polyline points="{pts}" fill="none" stroke="{colour[method]}" '
                       f'stroke-width="{width}"/>')
            ly = top + 12 + 22 * k
            svg.append(f'<line x1="{x0 + panel + 10}" x2="{x0 + panel + 32}" y1="{ly}" '
                       f'y2="{ly}" stroke="{colour[method]}" stroke-width="{width}"/>')
            svg.append(f'<text x="{x0 + panel + 38}" y="{ly + 5}">{method}</text>')
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


def from_markdown(path):
    """The rates of an earlier run, read back from its RESULTS.md, to redraw
    the chart without running the benchmark again."""
    op_of = {f"**{t}**": op for op, t in TITLES.items()}
    m, op, head = {}, None, None
    with open(path) as f:
        for line in f:
            op = next((o for t, o in op_of.items() if line.startswith(t)), op)
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not line.startswith("|") or op is None:
                continue
            if cells[0] == "target":
                break
            if cells[0] == "size":
                head = cells
            elif head and cells[0] not in ("", "---"):
                number, _, unit = cells[0].partition(" ")
                size = int(number) << {"B": 0, "KiB": 10, "MiB": 20, "GiB": 30}[unit]
                for method, cell in zip(head[1:], cells[1:]):
                    if " / " not in method:
                        value = float(cell.split()[0])
                        bps = value * 2**20 if cell.endswith("Mi") else value * 2**30
                        m[(op, method, size)] = (0.0, bps)
    return m


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--chart":
        with open(sys.argv[3], "w") as f:
            f.write(chart(from_markdown(sys.argv[2])))
        return
    if len(sys.argv) < 4:
        sys.exit(__doc__.strip().splitlines()[2])
    *runs, results, svg = sys.argv[1:]
    context, m = {}, {}
    for run in runs:
        ctx, part = medians(run)
        context = context or ctx
        m.update(part)
    text = markdown(context, m)
    with open(results, "w") as f:
        f.write(text)
    with open(svg, "w") as f:
        f.write(chart(m))
    print(text, end="")


if __name__ == "__main__":
    main()
