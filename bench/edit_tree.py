#!/usr/bin/env python3
# The tree the editing benchmarks pack (bench/edit.sh, bench/mount_rw.sh):
# 1,280 files of 1 MiB in 32 folders below DIR, a quarter text that
# compresses and the rest bytes that do not; the same bytes every time.
#   python3 bench/edit_tree.py DIR
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
for d in range(32):
    os.makedirs(f"{root}/d{d:02}")
    for f in range(40):
        if (d + f) % 4:
            data = rng.randbytes(1 << 20)
        else:
            data = b"".join(b"line %d of file %d\n" % (i, f) for i in range(60000))[: 1 << 20]
        open(f"{root}/d{d:02}/f{f:02}", "wb").write(data)
