#!/usr/bin/env bash
# A stored tree and 100,000 empty files extracted into an empty folder, on
# all processors and on two (taskset -c 0,1), beside `tar -xf` of the same
# tree: `pre extract` of TREE stored, of 100 directories of 1,000 empty
# files, and the two tar archives. With BASE=/path/to/other/build the pre of
# that build runs too, in turn with the others, for before and after. Runs
# alternate; medians of the wall time, of the processor time (user + system)
# and the largest peak RSS are printed, with the ratios to tar.
#   bash bench/stored_tree.sh [TREE] [RUNS]     (default /usr/include, 11 runs)
# Needs a built tree in build/ (pre, prepack), GNU tar, taskset, bc and GNU
# time.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=$(realpath "${1:-/usr/include}")
runs=${2:-11}
build=$(realpath "${BUILD:-build}")
base=${BASE:+$(realpath "$BASE")}
shm=${SHM:-/dev/shm}
work=$(mktemp -d "$shm/quarnix-tree-XXXXXX")
trap 'rm -rf "$work"' EXIT
for tool in "$build/pre" "$build/prepack" ${base:+"$base/pre"} /usr/bin/time tar taskset bc; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

"$build/prepack" -q --store "$work/tree.pre" "$tree" 2>/dev/null
tar -C "$(dirname "$tree")" -cf "$work/tree.tar" "$(basename "$tree")"
mkdir "$work/t100k"
for d in $(seq 1 100); do
    mkdir "$work/t100k/d$d"
    (cd "$work/t100k/d$d" && seq -f 'f%g' 1 1000 | xargs touch)
done
(cd "$work" && "$build/prepack" -q e100k.pre t100k && tar -cf e100k.tar t100k)
rm -rf "${work:?}/t100k"

declare -A times cpu rss
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# name, command; run in a fresh empty folder, the folder's removal not timed
run() {
    rm -rf "$work/out" && mkdir "$work/out"
    local start end
    start=$(date +%s.%N)
    (cd "$work/out" && /usr/bin/time -f '%U %S %M' -o "$work/rusage" bash -c "$2" >/dev/null 2>&1 </dev/null)
    end=$(date +%s.%N)
    times[$1]+="$(echo "$end - $start" | bc -l) "
    local user sys kib
    read -r user sys kib <"$work/rusage"
    cpu[$1]+="$(echo "$user + $sys" | bc -l) "
    if [ -z "${rss[$1]:-}" ] || [ "$kib" -gt "${rss[$1]}" ]; then rss[$1]=$kib; fi
}
med() { echo "${times[$1]}" | median; }
medcpu() { echo "${cpu[$1]}" | median; }
ratio() { echo "$(med "$1") / $(med "$2")" | bc -l; }

kinds="pre tar"
[ -n "$base" ] && kinds="pre base tar"
for cores in all two; do
    pin=""
    [ "$cores" = two ] && pin="taskset -c 0,1"
    for ((i = 0; i < runs; i++)); do
        for what in tree e100k; do
            run "$cores-$what-pre" "$pin $build/pre extract $work/$what.pre"
            [ -n "$base" ] && run "$cores-$what-base" "$pin $base/pre extract $work/$what.pre"
            run "$cores-$what-tar" "$pin tar -xf $work/$what.tar"
        done
    done
done

echo "$tree stored, and 100,000 empty files: medians of $runs alternating runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s %-6s %-5s %9s %9s %9s %9s\n' cores what who wall cpu "rss KiB" "/ tar"
for cores in all two; do
    for what in tree e100k; do
        for who in $kinds; do
            printf '%-5s %-6s %-5s %9.4f %9.3f %9d %9.3f\n' "$cores" "$what" "$who" \
                "$(med "$cores-$what-$who")" "$(medcpu "$cores-$what-$who")" \
                "${rss[$cores-$what-$who]}" "$(ratio "$cores-$what-$who" "$cores-$what-tar")"
        done
    done
done
echo "targets: the tree at most 0.25 of tar on all cores and 0.5 on two; 100,000 empty files at most 0.5 on two; peak memory at most 65536 KiB"
