# SPDX-License-Identifier: MIT
"""sys.stdin.buffer.read(): usage read_stdin.py. Prints the time of the read
and the release of its block in ns."""
import sys
import time

t = time.perf_counter_ns()
data = sys.stdin.buffer.read()
del data
print(time.perf_counter_ns() - t)
