#!/usr/bin/env bash
# pre mount: random 4 KiB reads of a 1 GiB compressed file within the first
# mount and after a remount that takes the seek points the first one saved
# (p50, p90, p99 and the largest read, in ms), the mount's peak memory and
# the size of the saved file. The file is text (the headers of TREE, again
# and again) with a long run of generated XML in the middle, where a row
# repeats its tags within every 4 KiB: there no ring can be rebuilt from a
# few segments back.
#   bash bench/mount_remount.sh [TREE] [READS] [RUNS]   (/usr/include, 2000, 3)
# Needs build/pre with the mount (libfuse3-dev), fuse3, python3.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

tree=$(realpath "${1:-/usr/include}")
reads=${2:-2000}
runs=${3:-3}
build=$(realpath "${BUILD:-build}")
shm=${SHM:-/dev/shm}
work=$(mktemp -d "$shm/quarnix-remount-XXXXXX")
mnt="$work/mnt"
mkdir "$mnt"
export XDG_CACHE_HOME="$work/cache"
pid=""
cleanup() {
    fusermount3 -uz "$mnt" 2>/dev/null || true
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
need "$build/pre" "$build/prepack" fusermount3 python3 mountpoint

find "$tree" -type f -name '*.h' -print0 | sort -z | xargs -0 cat >"$work/text"
mkdir "$work/gib"
python3 - "$work/text" "$work/gib/big" <<'PY'
import sys
text = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as out:
    size = 0
    def put(b):
        global size
        out.write(b)
        size += len(b)
    while size < 400 << 20:
        put(text)
    row = 0
    while size < 700 << 20:
        put(b"".join(b'<row id="%d"><name>item %d</name><value>%d</value></row>\n'
                     % (row + i, (row + i) % 977, (row + i) * 7 % 10007) for i in range(4096)))
        row += 4096
    while size < 1 << 30:
        put(text)
    out.truncate(1 << 30)
PY
"$build/prepack" -q "$work/gib.pre" "$work/gib"
rm -rf "$work/gib" "$work/text"

up() {
    "$build/pre" mount -f "$work/gib.pre" "$mnt" &
    pid=$!
    for _ in $(seq 500); do mountpoint -q "$mnt" && return; sleep 0.01; done
    echo "the mount did not come up" >&2
    exit 1
}
down() {
    # The reader of the last run may still be closing the file.
    for _ in $(seq 100); do fusermount3 -u "$mnt" 2>/dev/null && break; sleep 0.05; done
    wait "$pid"
    pid=""
}
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
# READS random reads after one at the end (which finds every seek point in
# the first mount); prints p50 p90 p99 max in ms.
random_reads() {
    python3 - "$mnt/big" "$reads" "$1" <<'PY'
import os, random, sys, time
path, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_RDONLY)
size = os.fstat(fd).st_size
os.pread(fd, 4096, size - 4096)
rng = random.Random(seed)
times = []
for _ in range(count):
    offset = rng.randrange(0, size - 4096) // 4096 * 4096
    start = time.perf_counter()
    assert len(os.pread(fd, 4096, offset)) == 4096
    times.append((time.perf_counter() - start) * 1000)
times.sort()
pick = lambda q: times[min(len(times) - 1, int(len(times) * q))]
print(f"{pick(0.5):.3f} {pick(0.9):.3f} {pick(0.99):.3f} {times[-1]:.3f}")
PY
}

declare -A t
add() { t[$1]="${t[$1]:-} $2"; }
m() { echo "${t[$1]}" | median; }
for ((i = 0; i < runs; i++)); do
    rm -rf "$work/cache"
    up
    read -r a b c d < <(random_reads $((i + 1)))
    add first-p50 "$a"; add first-p90 "$b"; add first-p99 "$c"; add first-max "$d"
    add first-hwm "$(hwm)"
    down
    add saved "$(stat -c %s "$work"/cache/quarnix/*.seek)"
    up
    read -r a b c d < <(random_reads $((i + 101)))
    add again-p50 "$a"; add again-p90 "$b"; add again-p99 "$c"; add again-max "$d"
    add again-hwm "$(hwm)"
    down
done
echo "random 4 KiB reads of a 1 GiB compressed file ($(stat -c %s "$work/gib.pre") bytes), $reads reads, medians of $runs runs, ms"
printf '%-16s %8s %8s %8s %8s %12s\n' "" p50 p90 p99 max "peak KiB"
printf '%-16s %8.3f %8.3f %8.3f %8.3f %12d\n' "first mount" "$(m first-p50)" "$(m first-p90)" \
    "$(m first-p99)" "$(m first-max)" "$(m first-hwm)"
printf '%-16s %8.3f %8.3f %8.3f %8.3f %12d\n' "after a remount" "$(m again-p50)" "$(m again-p90)" \
    "$(m again-p99)" "$(m again-max)" "$(m again-hwm)"
printf 'saved seek points: %d bytes\n' "$(m saved)"
echo "targets after a remount: p99 at most 1 ms, no read over 20 ms; peak memory at most 65536 KiB"
