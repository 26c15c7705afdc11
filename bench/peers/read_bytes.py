# SPDX-License-Identifier: MIT
"""pathlib.Path.read_bytes: usage read_bytes.py PATH N"""
import pathlib
import sys
import time

path, n = pathlib.Path(sys.argv[1]), int(sys.argv[2])
for _ in range(n):
    t = time.perf_counter_ns()
    data = path.read_bytes()
    t = time.perf_counter_ns() - t
    del data
    print(t)
