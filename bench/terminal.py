#!/usr/bin/env python3
"""An extraction whose listing goes to a terminal, against `cat` of the same
listing to the same terminal, at several terminal speeds.

A pseudo-terminal stands for the terminal; this script is the emulator on
its other side and takes the bytes at most at the pace given (bytes a
second; 0 takes them as fast as it can, like a relay to /dev/null). A real
emulator draws what it takes, which sets its pace: a few MB/s for many.
When the listing goes out on its own thread, the extraction to a terminal
takes the longer of what the extraction takes alone and what the terminal
takes for the listing: the last column, the extraction to the terminal over
that longer time, stays near 1 at every pace. The extraction alone (its
listing to /dev/null) runs in turn with the other two.

    python3 bench/terminal.py [BUILD] [RUNS] [PACE...]
        (default build, 5 runs, paces 0 16000000 4000000 1000000)

100 directories of 1,000 empty files are packed in a work folder under
/dev/shm; every run extracts them into a fresh folder. Medians of
alternating runs, in seconds.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def through_terminal(argv, cwd, pace):
    """Runs argv with its output on a pseudo-terminal taken at `pace`
    bytes a second (0: at once); returns the seconds to the end of both."""
    master, slave = os.openpty()
    start = time.perf_counter()
    child = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    taken = 0
    try:
        while True:
            try:
                block = os.read(master, 65536)
            except OSError:  # the other side closed: EIO on Linux
                break
            if not block:
                break
            taken += len(block)
            if pace:
                ahead = taken / pace - (time.perf_counter() - start)
                if ahead > 0:
                    time.sleep(ahead)
    finally:
        os.close(master)
    child.wait()
    if child.returncode != 0:
        sys.exit(f"{argv[0]}: status {child.returncode}")
    return time.perf_counter() - start


def to_null(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    paces = [int(p) for p in sys.argv[3:]] or [0, 16_000_000, 4_000_000, 1_000_000]
    pre = os.path.join(build, "pre")
    work = tempfile.mkdtemp(prefix="quarnix-terminal-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        tree = os.path.join(work, "t100k")
        for d in range(1, 101):
            folder = os.path.join(tree, f"d{d}")
            os.makedirs(folder)
            for f in range(1, 1001):
                open(os.path.join(folder, f"f{f}"), "wb").close()
        subprocess.run([os.path.join(build, "prepack"), "-q", "e100k.pre", "t100k"], cwd=work, check=True)
        shutil.rmtree(tree)
        archive = os.path.join(work, "e100k.pre")
        out = os.path.join(work, "out")

        def fresh():
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
            return out

        listing = os.path.join(work, "listing")
        with open(listing, "wb") as f:
            subprocess.run([pre, "extract", "-v", archive], cwd=fresh(), stdout=f, check=True)
        size = os.path.getsize(listing)
        extract = [pre, "extract", "-v", archive]
        print(f"100,000 empty files, listing of {size:,} bytes")
        print(f"{'terminal pace':>14} {'extract':>8} {'cat':>8} {'alone':>8} {'/cat':>6} {'/longer':>8}")
        for pace in paces:
            times = {"extract": [], "cat": [], "alone": []}
            for _ in range(runs):
                times["extract"].append(through_terminal(extract, fresh(), pace))
                times["cat"].append(through_terminal(["cat", listing], work, pace))
                times["alone"].append(to_null(extract, fresh()))
            e, c, alone = (statistics.median(times[k]) for k in ("extract", "cat", "alone"))
            label = f"{pace / 1e6:g} MB/s" if pace else "at once"
            print(f"{label:>14} {e:8.3f} {c:8.3f} {alone:8.3f} {e / c:6.2f} {e / max(c, alone):8.2f}")
        print("target: the extraction to a terminal at most 1.1 times the longer of the two")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
