#!/usr/bin/env bash
# Checked reads and recovery past damage, side by side in one run:
#  1. recovery per kind of damage: pre extract from the file and from a pipe
#     against GNU tar on a tar of the same tree, damaged at the same places
#     (bench/damage.py: untouched entries back exact, wrong files that no line
#     names, exit status);
#  2. pre test of an archive of about 72 MB with one zeroed MiB against the
#     clean one (all cores, then two);
#  3. clean extraction with the CRC-32 checks on against the checks off
#     (bench/extract_checked), stored and compressed, all cores and two.
# Times are medians of RUNS alternating runs, into a memory-backed directory.
#   bash bench/damage.sh [RUNS]        (default 7)
# Needs a built tree in build/ (pre, prepack, extract_checked), GNU tar,
# python3 and bc.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=${1:-7}
build=$(realpath "${BUILD:-build}")
shm=${SHM:-/dev/shm}
work_dir "$shm" damage
need "$build/pre" "$build/prepack" "$build/extract_checked" tar python3 bc

echo "== recovery per kind of damage ($(nproc) processors)"
python3 bench/damage.py "$build" "$work/recovery"
rm -rf "$work/recovery"

# Seconds of one run of the command, wall and processor (user + system of
# the run), its output dropped.
seconds() {
    python3 -c '
import resource, subprocess, sys, time
before = resource.getrusage(resource.RUSAGE_CHILDREN)
start = time.perf_counter()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
print("%.6f %.6f" % (wall, cpu))' "$@"
}
# The medians of the two columns of the file $1.
medians() {
    local column
    for column in 1 2; do
        cut -d ' ' -f "$column" "$1" | sort -g | awk '{a[NR] = $1} END {printf "%s ", a[int((NR + 1) / 2)]}'
    done
    echo
}

echo "== pre test: one zeroed MiB in about 72 MB against the clean archive"
mkdir -p "$work/tree"
cp -r /usr/include "$work/tree/one"
cp -r /usr/include "$work/tree/two"
"$build/prepack" -q "$work/clean.pre" "$work/tree"
rm -rf "$work/tree"
python3 - "$work/clean.pre" "$work/zeroed.pre" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = len(data) // 2 // 4096 * 4096
data[at:at + (1 << 20)] = bytes(1 << 20)
open(sys.argv[2], "wb").write(data)
EOF
echo "archive: $(stat -c %s "$work/clean.pre") bytes; zeroed at the middle:"
"$build/pre" test -q "$work/zeroed.pre" 2>&1 | head -n 3 || true
for cpus in all "0,1"; do
    run=()
    [ "$cpus" = all ] || run=(taskset -c "$cpus")
    : >"$work/clean.t"
    : >"$work/zeroed.t"
    for _ in $(seq "$runs"); do
        seconds "${run[@]}" "$build/pre" test -q "$work/clean.pre" >>"$work/clean.t"
        seconds "${run[@]}" "$build/pre" test -q "$work/zeroed.pre" >>"$work/zeroed.t"
    done
    read -r clean clean_cpu < <(medians "$work/clean.t")
    read -r zeroed zeroed_cpu < <(medians "$work/zeroed.t")
    printf "  cpus %-4s clean %6.3f s (cpu %6.3f)  zeroed MiB %6.3f s (cpu %6.3f)  ratio %.2f\n" \
        "$cpus" "$clean" "$clean_cpu" "$zeroed" "$zeroed_cpu" "$(echo "$zeroed / $clean" | bc -l)"
done
rm -f "$work/clean.pre" "$work/zeroed.pre"

echo "== clean extraction, checks on against checks off (/usr/include)"
"$build/prepack" -q --store "$work/stored.pre" /usr/include
"$build/prepack" -q "$work/packed.pre" /usr/include
for archive in stored packed; do
    for cpus in all "0,1"; do
        run=()
        [ "$cpus" = all ] || run=(taskset -c "$cpus")
        : >"$work/on.t"
        : >"$work/off.t"
        for _ in $(seq "$runs"); do
            for mode in off on; do
                rm -rf "$work/out"
                mkdir "$work/out"
                seconds "${run[@]}" "$build/extract_checked" "$mode" "$work/$archive.pre" \
                    "$work/out" >>"$work/$mode.t"
            done
        done
        read -r off off_cpu < <(medians "$work/off.t")
        read -r on on_cpu < <(medians "$work/on.t")
        printf "  %-6s cpus %-4s off %6.3f s (cpu %6.3f)  on %6.3f s (cpu %6.3f)  ratio %.3f\n" \
            "$archive" "$cpus" "$off" "$off_cpu" "$on" "$on_cpu" "$(echo "$on / $off" | bc -l)"
    done
done
