#!/usr/bin/env python3
"""Times random 4 KiB reads of one file after a first one (which finds the
file's seek points): the median, the 90th percentile and the largest, in ms.

    mount_reads.py FILE COUNT SEED
"""
import os
import random
import statistics
import sys
import time

path, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = os.path.getsize(path)
rng = random.Random(seed)
fd = os.open(path, os.O_RDONLY)
os.pread(fd, 4096, size - 4096)
times = []
for _ in range(count):
    offset = rng.randrange(0, size - 4096) // 4096 * 4096
    start = time.perf_counter()
    data = os.pread(fd, 4096, offset)
    times.append((time.perf_counter() - start) * 1000)
    assert len(data) == 4096
os.close(fd)
times.sort()
print(f"{statistics.median(times):.3f} {times[int(len(times) * 0.9)]:.3f} {times[-1]:.3f}")
