#!/usr/bin/env bash
# This build's pre against another's, in pairs: `pre extract a.pre` and
# `cat a.pre | pre extract -` of TREE stored and compressed, each build's
# run right after the other's, on all processors and on two (taskset -c
# 0,1). Each run starts in a fresh empty folder, its removal not timed, and
# is timed from outside (no shell or time program in the figure). Medians
# of the wall times, each build's pipe / file, and this build / the other.
#   BASE=/path/to/other/build bash bench/pipe_pairs.sh [TREE] [RUNS]
#   (default /usr/include, 21 runs)
# Needs a built tree in build/ (pre, prepack, pipe_drain), BASE with a pre,
# taskset and bc.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

tree=$(realpath "${1:-/usr/include}")
runs=${2:-21}
build=$(realpath "${BUILD:-build}")
base=$(realpath "${BASE:?BASE=/path/to/other/build}")
work_dir "${SHM:-/dev/shm}" pairs
need "$build/pre" "$build/prepack" "$build/pipe_drain" "$base/pre" taskset bc

"$build/prepack" -q --store "$work/stored.pre" "$tree" 2>/dev/null
"$build/prepack" -q "$work/packed.pre" "$tree" 2>/dev/null

declare -A t
# name, cores (all or two), pre, archive, file or pipe: one timed run (µs).
run() {
    local pin=()
    [ "$2" = two ] && pin=(taskset -c 0,1)
    rm -rf "$work/out" && mkdir "$work/out"
    local start end
    start=$(date +%s%N)
    if [ "$5" = file ]; then
        (cd "$work/out" && "${pin[@]}" "$3" extract "$4" >/dev/null 2>&1 </dev/null)
    else
        (cd "$work/out" && cat "$4" | "${pin[@]}" "$3" extract - >/dev/null 2>&1)
    fi
    end=$(date +%s%N)
    t[$1]+="$(((end - start) / 1000)) "
}
for cores in all two; do
    for ((i = 0; i < runs; i++)); do
        for kind in stored packed; do
            for how in file pipe; do
                run "$cores-$kind-$how-new" $cores "$build/pre" "$work/$kind.pre" $how
                run "$cores-$kind-$how-base" $cores "$base/pre" "$work/$kind.pre" $how
            done
        done
    done
done

m() { echo "${t[$1]}" | median; }
r() { echo "scale=3; $1 / $2" | bc; }
echo "pre extract of $tree, medians of $runs pairs (ms); load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s %-7s %-6s %8s %8s %9s\n' cores archive build file pipe pipe/file
for cores in all two; do
    for kind in stored packed; do
        for who in new base; do
            f=$(m "$cores-$kind-file-$who")
            p=$(m "$cores-$kind-pipe-$who")
            printf '%-5s %-7s %-6s %8.1f %8.1f %9s\n' $cores $kind $who \
                "$(echo "$f / 1000" | bc -l)" "$(echo "$p / 1000" | bc -l)" "$(r "$p" "$f")"
        done
        printf '%-5s %-7s %-6s %8s %8s   (this build / the other: file %s, pipe %s)\n' $cores $kind "" "" "" \
            "$(r "$(m "$cores-$kind-file-new")" "$(m "$cores-$kind-file-base")")" \
            "$(r "$(m "$cores-$kind-pipe-new")" "$(m "$cores-$kind-pipe-base")")"
    done
done
# The floor: the pipe alone, read by a reader that grows it to 1 MiB as pre
# does and only reads.
for kind in stored packed; do
    t[drain]=""
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        cat "$work/$kind.pre" | "$build/pipe_drain"
        end=$(date +%s%N)
        t[drain]+="$(((end - start) / 1000)) "
    done
    printf 'the pipe alone, %s: cat | pipe_drain %.1f ms\n' $kind "$(echo "$(m drain) / 1000" | bc -l)"
done
echo "target: pipe / file at most 1.2"
