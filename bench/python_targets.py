#!/usr/bin/python3
"""The Python package against the programs and zipfile, side by side in one
run, in /dev/shm: each figure the median of RUNS runs, the two sides
alternating.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_targets.py [RUNS]

Environment: BUILD (default build), SHM (/dev/shm), BIG_MB (the large
member, 500), TREE (/usr/include), ENTRIES (100000).
"""

import io
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

import quarnix

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
BUILD = os.path.realpath(os.environ.get("BUILD", "build"))
PRE = os.path.join(BUILD, "pre")
PREPACK = os.path.join(BUILD, "prepack")
BIG_MB = int(os.environ.get("BIG_MB", "500"))
TREE = os.environ.get("TREE", "/usr/include")
ENTRIES = int(os.environ.get("ENTRIES", "100000"))
work = tempfile.mkdtemp(prefix="quarnix-python-", dir=os.environ.get("SHM", "/dev/shm"))


def text(size, seed):
    """Text that compresses about as source code does, different along its length."""
    rng = random.Random(seed)
    words = [("w%d" % rng.randrange(5000)).encode() for _ in range(20000)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:size])


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def side_by_side(ours, theirs, before=None):
    a, b = [], []
    for _ in range(RUNS):
        if before:
            before()
        a.append(seconds(ours))
        if before:
            before()
        b.append(seconds(theirs))
    return statistics.median(a), statistics.median(b)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


rows = []


def row(figure, ours, theirs, target, met, what):
    rows.append((figure, "%.3f s" % ours if ours is not None else "",
                 "%.3f s" % theirs if theirs is not None else "", what, target,
                 "yes" if met else "NO"))
    print("%-60s %s" % (figure, rows[-1][1:]), file=sys.stderr)


try:
    # One large compressed member: read() against pre cat to /dev/null.
    big = os.path.join(work, "big.pre")
    block = text(16 << 20, 1)
    with open(os.path.join(work, "big.txt"), "wb") as f:
        for i in range(BIG_MB // 16):
            f.write(block[i % 7:] + block[:i % 7])
    os.chdir(work)
    run(PRE, "create", "-q", "-1", big, "big.txt")
    os.remove("big.txt")
    archive = quarnix.open(big)
    (entry,) = archive.entries()

    def pre_cat():
        with open(os.devnull, "wb") as null:
            subprocess.run([PRE, "cat", big, entry.path], check=True, stdout=null)
    ours, theirs = side_by_side(lambda: archive.read(entry), pre_cat)
    row("read() of one %d MB compressed member / pre cat > /dev/null" % BIG_MB, ours, theirs,
        "at most 1.1x", ours / theirs <= 1.1, "%.2fx" % (ours / theirs))

    # Random 4 KiB reads after a first pass.
    member = archive.open(entry, buffer_size=4096)
    member.seek(0)
    while member.read(1 << 20):
        pass
    rng = random.Random(3)
    times = []
    for _ in range(2000):
        at = rng.randrange(0, entry.size - 4096)
        start = time.perf_counter()
        member.seek(at)
        member.read(4096)
        times.append(time.perf_counter() - start)
    median = statistics.median(times) * 1000
    row("a 4 KiB read at a random offset, after the first pass (median of 2000)", None, None,
        "median at most 1 ms", median <= 1.0, "%.3f ms (p90 %.3f ms)" % (
            median, sorted(times)[int(len(times) * 0.9)] * 1000))
    archive.close()
    os.remove(big)

    # Four threads reading four large members against one thread reading one.
    quarter = max(BIG_MB // 4, 32)
    four = os.path.join(work, "four.pre")
    with quarnix.create(four, level=1) as w:
        for i in range(4):
            w.writestr("m%d" % i, text(quarter << 20, 10 + i))
    archive = quarnix.open(four)
    members = archive.entries()

    def threads():
        ts = [threading.Thread(target=archive.read, args=(m,)) for m in members]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    one, four_threads = side_by_side(lambda: archive.read(members[0]), threads)
    ratio = 4 * one / four_threads
    row("4 threads reading 4 members of %d MB / 1 thread reading one" % quarter, four_threads,
        one, "at least 3x the throughput", ratio >= 3, "%.2fx the throughput" % ratio)
    archive.close()
    os.remove(four)

    # Iterating a 100,000-entry archive against pre list --json parsed by json.loads.
    many = os.path.join(work, "many.pre")
    with quarnix.create(many, level=0) as w:
        for i in range(ENTRIES):
            w.writestr("d%d/f%d.txt" % (i // 1000, i), b"")

    def iterate():
        with quarnix.open(many) as a:
            for e in a:
                e.path, e.size
    def listed():
        out = subprocess.run([PRE, "list", "--json", many], check=True,
                             stdout=subprocess.PIPE).stdout
        for e in json.loads(out):
            e["path"], e["size"]
    ours, theirs = side_by_side(iterate, listed)
    row("iterating %d entries (open included) / pre list --json + json.loads" % ENTRIES, ours,
        theirs, "at most 0.5x", ours / theirs <= 0.5, "%.2fx" % (ours / theirs))
    os.remove(many)

    # extractall of a tree against pre extract, and against zipfile.
    for level, kind in ((0, "stored"), (6, "compressed")):
        tree = os.path.join(work, "tree-%s.pre" % kind)
        run(PREPACK, "-q", "-%d" % level if level else "-0", tree, TREE)
        out = os.path.join(work, "out")

        def clean():
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
        with quarnix.open(tree) as a:
            ours, theirs = side_by_side(lambda: a.extractall(out),
                                        lambda: run(PRE, "extract", "-C", out, tree), clean)
        row("extractall of %s (%s) / pre extract" % (TREE, kind), ours, theirs,
            "at most 1.1x", ours / theirs <= 1.1, "%.2fx" % (ours / theirs))
        zipped = os.path.join(work, "tree-%s.zip" % kind)
        with zipfile.ZipFile(zipped, "w", zipfile.ZIP_DEFLATED if level else zipfile.ZIP_STORED,
                             compresslevel=6 if level else None) as z:
            for top, dirs, files in os.walk(TREE):
                dirs.sort()
                for f in sorted(files):
                    p = os.path.join(top, f)
                    if os.path.isfile(p) and not os.path.islink(p):
                        z.write(p, os.path.relpath(p, TREE))
        with quarnix.open(tree) as a, zipfile.ZipFile(zipped) as z:
            ours, theirs = side_by_side(lambda: a.extractall(out), lambda: z.extractall(out),
                                        clean)
        row("extractall of %s (%s) / zipfile.ZipFile.extractall" % (TREE, kind), ours, theirs,
            "Quarnix ahead", ours < theirs, "%.1fx as fast" % (theirs / ours))
        os.remove(tree)
        os.remove(zipped)
finally:
    shutil.rmtree(work, ignore_errors=True)

print("| Figure | Quarnix | Other | Result | Target | Met |")
print("|---|---|---|---|---|---|")
for r in rows:
    print("| %s |" % " | ".join(r))
