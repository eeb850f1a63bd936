#!/usr/bin/env bash
# Stops at random moments: SIGINT (or SIGNAL) sent to quarnix, pre extract
# (from a file, from a pipe, from a pipe that stalls half way), prepack and
# pre create at a moment drawn evenly from 5-95 % of a clean run's time.
# After each run: files cut short or wrong (every file left is compared
# with its source), temporary files left (in the output, beside the archive
# and in TMPDIR), the archive a pack left (none, or a whole one when the stop
# came once it stood in place; one that fails pre test counts as cut short),
# how the program ended, and the time from the signal to its end.
#   bash bench/stops.sh [RUNS] [SIGNAL]     (default 20 runs, INT)
# ONLY=REGEX runs the cases whose names match.
# The tree: 6,000 small files in 60 directories and 12 large ones (16-48
# MiB, text and noise), about 400 MB, below WORK (default /tmp). Needs a
# built tree in BUILD (default build/: quarnix, pre, prepack), python3, bc.
set -euo pipefail
# Job control: a background job of a shell without it starts with SIGINT
# ignored, and a program keeps a signal ignored that it started with.
set -m
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=${1:-20}
sig=${2:-INT}
build=$(realpath "${BUILD:-build}")
work_dir "${WORK:-/tmp}" stops
need "$build/quarnix" "$build/pre" "$build/prepack" python3 bc mkfifo
export TMPDIR=$work/tmp
mkdir "$TMPDIR"

python3 - "$work/src" <<'PY'
import os, random, sys
top = sys.argv[1]
rng = random.Random(29)
words = [b"alpha", b"beta", b"gamma", b"delta", b"extract", b"window", b"entry", b"stop"]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:n])
for d in range(60):
    os.makedirs(f"{top}/d{d:02}")
    for f in range(100):
        with open(f"{top}/d{d:02}/f{f:03}.txt", "wb") as out:
            out.write(text(rng.randint(1, 20000)))
os.makedirs(f"{top}/large")
for k in range(12):
    size = (16 + 32 * k // 11) << 20
    with open(f"{top}/large/l{k:02}", "wb") as out:
        out.write(text(size) if k % 2 else rng.randbytes(size))
PY
"$build/prepack" -q "$work/a.pre" "$work/src"

# Every regular file below OUT must be its source's twin; prints the count
# of those that are not (cut short, or wrong) and of temporary files.
check_tree() {
    python3 - "$work/src" "$1" <<'PY'
import os, sys
src, out = sys.argv[1], sys.argv[2]
bad = temps = 0
for root, dirs, files in os.walk(out):
    for name in files:
        path = os.path.join(root, name)
        if name.startswith(".quarnix-"):
            temps += 1
            continue
        rel = os.path.relpath(path, out)
        mine = os.path.join(src, rel)
        if not os.path.isfile(mine) or open(path, "rb").read() != open(mine, "rb").read():
            bad += 1
print(bad, temps)
PY
}

temps_in() { find "$@" -maxdepth 1 -name '.quarnix-*' 2>/dev/null | wc -l; }

# One case: NAME, then the command (run in $work/out; "{}" is the archive).
# STALL=N: standard input is the archive's first N bytes and then nothing,
# the pipe left open; PIPE=1: the whole archive through a pipe.
run_case() {
    local name=$1
    shift
    [[ $name =~ ${ONLY:-.} ]] || return 0
    local -a cmd=("$@")
    start_it() {
        rm -rf "$work/out" "$work/new.pre" "$work/fifo" && mkdir "$work/out"
        feeder=
        cd "$work/out"
        if [ -n "${STALL:-}${PIPE:-}" ]; then
            mkfifo "$work/fifo"
            if [ -n "${STALL:-}" ]; then
                { head -c "$STALL" "$work/a.pre"; exec sleep 600; } >"$work/fifo" &
            else
                cat "$work/a.pre" >"$work/fifo" &
            fi
            feeder=$!
            "${cmd[@]}" <"$work/fifo" >/dev/null 2>&1 &
        else
            "${cmd[@]}" </dev/null >/dev/null 2>&1 &
        fi
        pid=$!
        cd - >/dev/null
    }
    end_feeder() {
        if [ -n "$feeder" ]; then
            kill "$feeder" 2>/dev/null || true
            wait "$feeder" 2>/dev/null || true
        fi
    }
    # A clean run's time, the fastest of three, so that the stops fall inside
    # a run (a stalled one: until it waits).
    local clean=()
    for _ in 1 2 3; do
        local t0=$EPOCHREALTIME
        start_it
        if [ -n "${STALL:-}" ]; then
            # Until it waits for the pipe, in a poll or in the read itself.
            for _ in $(seq 1 3000); do
                grep -qE 'poll|pipe_read' "/proc/$pid/wchan" 2>/dev/null && break
                sleep 0.01
            done
            kill -KILL "$pid"
        fi
        { wait "$pid"; } 2>/dev/null || true
        end_feeder
        clean+=("$(echo "($EPOCHREALTIME - $t0) * 1000" | bc)")
    done
    local clean_ms
    clean_ms=$(printf '%s\n' "${clean[@]}" | sort -g | head -n 1)
    local stopped=0 finished=0 other=0 cut=0 temps=0 whole=0 ms=()
    for _ in $(seq 1 "$runs"); do
        local at
        at=$(python3 -c "import random; print(f'{random.uniform(0.05, 0.95) * $clean_ms / 1000:.4f}')")
        start_it
        sleep "$at"
        local t0=$EPOCHREALTIME
        kill -"$sig" "$pid" 2>/dev/null || true
        local status=0
        wait "$pid" || status=$?
        ms+=("$(echo "($EPOCHREALTIME - $t0) * 1000" | bc)")
        end_feeder
        case $status in
            0 | 1) finished=$((finished + 1)) ;;
            $((128 + $(kill -l "$sig")))) stopped=$((stopped + 1)) ;;
            *) other=$((other + 1)) ;;
        esac
        read -r bad left < <(check_tree "$work/out")
        cut=$((cut + bad))
        temps=$((temps + left + $(temps_in "$work" "$TMPDIR")))
        # A pack leaves no archive, or a whole one: one the stop came too
        # late for, once it stood in place.
        if [ -f "$work/new.pre" ]; then
            if "$build/pre" test -q "$work/new.pre" >/dev/null 2>&1; then
                whole=$((whole + 1))
            else
                cut=$((cut + 1))
            fi
        fi
    done
    local sorted
    sorted=$(printf '%s\n' "${ms[@]}" | sort -g)
    printf '| %-34s | %6.0f | %3d/%-3d | %8d | %5d | %9d | %4d | %6.1f | %6.1f | %3d |\n' "$name" \
        "$clean_ms" "$stopped" "$runs" "$finished" "$whole" "$cut" "$temps" \
        "$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")" "$(tail -n 1 <<<"$sorted")" \
        "$(awk '$1 > 100' <<<"$sorted" | wc -l)"
}

half=$(($(stat -c %s "$work/a.pre") / 2))
echo "SIG$sig at random moments, $runs runs each; $(nproc) processors; tree $(du -sh "$work/src" | cut -f1)"
echo
echo "| case | clean run, ms | stopped by it | ended first | whole archive left | files cut short or wrong | temporary files | signal to end, ms: median | max | runs over 100 ms |"
echo "|---|---|---|---|---|---|---|---|---|---|"
# The shell's notes of each job that a signal ended go nowhere.
run_case "quarnix a.pre" "$build/quarnix" "$work/a.pre" 2>/dev/null
run_case "pre extract a.pre" "$build/pre" extract -q "$work/a.pre" 2>/dev/null
PIPE=1 run_case "pre extract - (a pipe)" "$build/pre" extract -q - 2>/dev/null
STALL=$half run_case "pre extract - (a pipe that stalls)" "$build/pre" extract -q - 2>/dev/null
run_case "prepack" "$build/prepack" -q "$work/new.pre" "$work/src" 2>/dev/null
run_case "pre create -9 -j 1" "$build/pre" create -q -9 -j 1 "$work/new.pre" "$work/src" 2>/dev/null
