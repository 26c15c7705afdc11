# SPDX-License-Identifier: MIT
"""Python's replaces for the replace benchmark (protocol in README.md):
atomicwrites (which syncs the file and the directory itself, so it keeps the
durable promise only) and the by-hand pattern with os.replace."""
import os
import resource
import sys
import time

import atomicwrites


def cpu_ns():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return int((u.ru_utime + u.ru_stime) * 1e9)


def sync_dir(d):
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def atomicwrites_whole(path, d, data, piece, durable):
    with atomicwrites.atomic_write(path, mode="wb", overwrite=True, dir=d) as f:
        f.write(data)


def atomicwrites_pieces(path, d, data, piece, durable):
    view = memoryview(data)
    with atomicwrites.atomic_write(path, mode="wb", overwrite=True, dir=d) as f:
        for off in range(0, len(view), piece):
            f.write(view[off:off + piece])


def os_replace(path, d, data, piece, durable):
    tmp = f"{path}.tmp{os.getpid()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o640)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        if durable:
            os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(tmp)
        raise
    os.close(fd)
    os.replace(tmp, path)
    if durable:
        sync_dir(d)


METHODS = {
    "atomicwrites": ("durable", "whole", atomicwrites_whole),
    "atomicwrites_pieces": ("durable", "pieces", atomicwrites_pieces),
    "os_replace": ("durable,atomic", "whole", os_replace),
}


def mark():
    try:
        os.close(-1)
    except OSError:
        pass


def main():
    if sys.argv[1:] == ["--methods"]:
        for name, (promises, kinds, _) in METHODS.items():
            print(name, promises, kinds)
        return
    if len(sys.argv) != 7:
        sys.exit("usage: replace_py.py METHOD PROMISE PATH SIZE COUNT PIECE")
    if sys.argv[1] not in METHODS:
        sys.exit(3)
    save = METHODS[sys.argv[1]][2]
    durable = sys.argv[2] == "durable"
    path = sys.argv[3]
    d = os.path.dirname(path)
    n, count, piece = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    piece = piece or n + 1
    data = b"z" * n
    save(path, d, data, piece, durable)
    marking = "ZV_BENCH_MARK" in os.environ
    times = []
    cpu, wall = cpu_ns(), time.monotonic_ns()
    for _ in range(count):
        if marking:
            mark()
        t = time.monotonic_ns()
        save(path, d, data, piece, durable)
        times.append(time.monotonic_ns() - t)
        if marking:
            mark()
    wall, cpu = time.monotonic_ns() - wall, cpu_ns() - cpu
    print("\n".join(map(str, times)))
    print("total", wall, cpu)


main()
