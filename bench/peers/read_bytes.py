# SPDX-License-Identifier: MIT
"""pathlib.Path.read_bytes: usage read_bytes.py PATH N [WARM]. Each time
covers the load and the release of its block, as the benchmark's own loads do.
WARM is loaded once first, untimed."""
import pathlib
import sys
import time

path, n = pathlib.Path(sys.argv[1]), int(sys.argv[2])
if len(sys.argv) == 4:
    pathlib.Path(sys.argv[3]).read_bytes()
for _ in range(n):
    t = time.perf_counter_ns()
    data = path.read_bytes()
    del data
    t = time.perf_counter_ns() - t
    print(t)
