#!/usr/bin/env bash
# Unpacks one real tree with quarnix and with tar, alternating the runs, into
# a memory-backed directory, and prints medians, ratios and peak memory.
#   bash bench/compare.sh [TREE] [RUNS]     (default /usr/include, 7 runs)
# Needs a built tree in build/ (quarnix and prepack), GNU tar, gzip and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=$(realpath "${1:-/usr/include}")
runs=${2:-7}
build=${BUILD:-build}
shm=${SHM:-/dev/shm}
work=$(mktemp -d "$shm/quarnix-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

for tool in "$build/quarnix" "$build/prepack" /usr/bin/time tar gzip; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

echo "tree: $tree ($(du -sb "$tree" | cut -f1) bytes, $(find "$tree" -type f | wc -l) files)"
# prepack skips symbolic links with a note each; count them instead.
"$build/prepack" --store "$work/stored.pre" "$tree" 2>"$work/notes"
"$build/prepack" "$work/packed.pre" "$tree" 2>>"$work/notes"
echo "symbolic links skipped by prepack: $(( $(grep -c 'symbolic link' "$work/notes") / 2 ))"
tar -C "$(dirname "$tree")" -cf "$work/tree.tar" "$(basename "$tree")"
gzip -c "$work/tree.tar" >"$work/tree.tar.gz"
largest=$(find "$tree" -type f -printf '%s\n' | sort -n | tail -n 1)
for f in stored.pre packed.pre tree.tar tree.tar.gz; do
    printf '%-12s %12d bytes\n' "$f" "$(stat -c %s "$work/$f")"
done

# name:command pairs; each command unpacks into the current directory.
declare -A cmd=(
    [quarnix-stored]="$PWD/$build/quarnix $work/stored.pre"
    [tar-xf]="tar -xf $work/tree.tar"
    [quarnix-packed]="$PWD/$build/quarnix $work/packed.pre"
    [tar-xzf]="tar -xzf $work/tree.tar.gz"
)
order=(quarnix-stored tar-xf quarnix-packed tar-xzf)
declare -A times mem
for ((i = 0; i < runs; i++)); do
    for name in "${order[@]}"; do
        rm -rf "$work/out" && mkdir "$work/out"
        start=$(date +%s.%N)
        (cd "$work/out" && /usr/bin/time -f '%M' -o "$work/rss" ${cmd[$name]} >/dev/null </dev/null)
        end=$(date +%s.%N)
        times[$name]+="$(echo "$end - $start" | bc -l) "
        mem[$name]=$(cat "$work/rss")
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A med
echo
printf '%-16s %10s %14s\n' tool "median s" "peak RSS KiB"
for name in "${order[@]}"; do
    med[$name]=$(echo "${times[$name]}" | median)
    printf '%-16s %10.4f %14d\n' "$name" "${med[$name]}" "${mem[$name]}"
done
echo
printf 'quarnix stored / tar -xf   : %.3f   (target at most 1.0)\n' \
    "$(echo "${med[quarnix-stored]} / ${med[tar-xf]}" | bc -l)"
printf 'quarnix packed / tar -xzf  : %.3f   (target at most 0.5)\n' \
    "$(echo "${med[quarnix-packed]} / ${med[tar-xzf]}" | bc -l)"
for f in stored packed; do
    limit=$(( ($(stat -c %s "$work/$f.pre") + largest) / 1024 + 8192 ))
    printf 'peak memory, %s: %d KiB of at most %d KiB (archive + largest entry + 8 MiB)\n' \
        "$f" "${mem[quarnix-$f]}" "$limit"
done
