#!/usr/bin/python3
"""How soon Ctrl-C stops the Python package's long calls: a child runs
extractall() or a writer's close() on 1 GiB, is sent SIGINT a moment after
it started, and tells when KeyboardInterrupt reached it; the figure is the
time from the signal to there (one clock for both), median and worst of
RUNS runs, in /dev/shm.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_stops.py [RUNS]
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import quarnix

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
work = tempfile.mkdtemp(prefix="quarnix-stops-", dir=os.environ.get("SHM", "/dev/shm"))

CHILD = """
import os, sys, time, quarnix
work = sys.argv[2]
print("started", flush=True)
try:
    if sys.argv[1] == "extractall":
        with quarnix.open(os.path.join(work, "big.pre")) as a:
            a.extractall(os.path.join(work, "out"))
    else:
        with quarnix.create(os.path.join(work, "new.pre")) as w:
            for i in range(16):
                w.add(os.path.join(work, "data", "f%d" % i), "f%d" % i)
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""

try:
    os.mkdir(os.path.join(work, "data"))
    chunk = os.urandom(1 << 20)
    with quarnix.create(os.path.join(work, "big.pre"), level=6) as w:
        for i in range(16):
            path = os.path.join(work, "data", "f%d" % i)
            with open(path, "wb") as f:
                for _ in range(64):
                    f.write(chunk[:512 << 10] * 2 if i % 2 else bytes(1 << 20))
            w.add(path, "f%d" % i)
    print("| Call | Stopped after SIGINT, median | Worst | Runs |")
    print("|---|---|---|---|")
    for call in ("extractall", "create"):
        delays = []
        for _ in range(RUNS):
            shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
            child = subprocess.Popen([sys.executable, "-c", CHILD, call, work],
                                     stdout=subprocess.PIPE, text=True)
            assert child.stdout.readline() == "started\n"
            time.sleep(0.3)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline()
            child.wait()
            if line.strip():
                delays.append((float(line) - sent) * 1000)
        print("| %s | %.1f ms | %.1f ms | %d of %d stopped |" % (
            call if call == "extractall" else "create: close()", statistics.median(delays),
            max(delays), len(delays), RUNS))
finally:
    shutil.rmtree(work, ignore_errors=True)
