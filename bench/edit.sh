#!/usr/bin/env bash
# Edits of a 1 GiB archive against a cp of it, side by side in one run:
# delete one entry, rename one, replace a 1 MiB entry, append 1 MiB; the
# peak memory of each. Each run starts from a fresh copy (not timed); runs
# alternate; medians are printed, with the ratio to cp.
#   bash bench/edit.sh [RUNS] [DIR]   (default 5 runs in $SHM or /dev/shm)
# "by hand" is the same rewrite done with cp: a copy beside the archive,
# synced, then renamed over it (cp, sync, mv). An edit that rewrites does that
# much more than a bare cp: it makes the copy durable (on a disk, the most of
# its time) and the rename frees the old archive (on tmpfs about 0.1 s a GiB).
# Needs a built tree in build/ (pre, prepack) and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=${1:-5}
build=$(realpath "${BUILD:-build}")
base=${2:-${SHM:-/dev/shm}}
work_dir "$base" edit
need "$build/pre" "$build/prepack" /usr/bin/time python3 bc
pre=$build/pre

# 1,280 files of 1 MiB, a quarter text that compresses and the rest bytes
# that do not, so that the archive holds stored and compressed entries: about
# 1 GiB.
python3 bench/edit_tree.py "$work/tree"
"$build/prepack" -q -1 "$work/orig.pre" "$work/tree"
python3 -c "import os; open('$work/one.bin','wb').write(os.urandom(1 << 20))"
# The replacement: 1 MiB of other text in place of a compressed entry.
python3 -c "open('$work/tree/d13/f07','wb').write(b''.join(b'other %d\\n' % i for i in range(200000))[: 1 << 20])"
size=$(stat -c %s "$work/orig.pre")

declare -A times mems
# name, then the command; the archive to edit is a fresh copy at $work/a.pre.
measure() {
    local name=$1
    shift
    rm -f "$work/a.pre" "$work/copy.pre"
    cp "$work/orig.pre" "$work/a.pre"
    sync "$work/a.pre"
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
    read -r secs kib <"$work/time"
    times[$name]+=" $secs"
    mems[$name]+=" $kib"
}
for _ in $(seq 1 "$runs"); do
    measure cp cp "$work/a.pre" "$work/copy.pre"
    measure "by hand" sh -c "cp '$work/a.pre' '$work/copy.pre' && sync '$work/copy.pre' &&
        mv '$work/copy.pre' '$work/a.pre'"
    measure delete "$pre" delete "$work/a.pre" d13/f07
    measure rename "$pre" rename "$work/a.pre" d13/f07 d13/renamed
    measure replace "$pre" add -C "$work/tree" "$work/a.pre" d13/f07
    measure append "$pre" add -C "$work" "$work/a.pre" one.bin
done
cp_time=$(median <<<"${times[cp]}")
hand_time=$(median <<<"${times[by hand]}")
printf 'archive: %d bytes, 1,280 entries; %s runs each, medians; in %s\n' "$size" "$runs" "$base"
printf '%-10s %8s %8s %10s %10s\n' edit seconds "x cp" "x by hand" "peak MiB"
for name in cp "by hand" delete rename replace append; do
    t=$(median <<<"${times[$name]}")
    m=$(median <<<"${mems[$name]}")
    printf '%-10s %8.3f %8.2f %10.2f %10.1f\n' "$name" "$t" \
        "$(echo "$t / $cp_time" | bc -l)" "$(echo "$t / $hand_time" | bc -l)" \
        "$(echo "$m / 1024" | bc -l)"
done
