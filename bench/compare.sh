#!/usr/bin/env bash
# Unpacks one real tree with quarnix and with tar, and one 50 MB compressed
# text entry with quarnix, lz4 and zstd, alternating the runs, into a
# memory-backed directory; prints medians, ratios, peak memory, and how the
# times scale with QUARNIX_JOBS. Then packs: the tree with prepack against
# tar -czf, one large file (the stored archive of the tree) with prepack at
# one job and at all of them against gzip -6, and the 50 MB of text at the
# default level and at level 9 against the exhaustive optimum. Last, reads
# without writes: pre list, test and cat against tar -tvf and tar -xOf.
#   bash bench/compare.sh [TREE] [RUNS]     (default /usr/include, 7 runs)
# Needs a built tree in build/ (quarnix and prepack), GNU tar, gzip, lz4,
# zstd and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

tree=$(realpath "${1:-/usr/include}")
runs=${2:-7}
build=${BUILD:-build}
shm=${SHM:-/dev/shm}
work_dir "$shm" bench

need "$build/quarnix" "$build/prepack" "$build/pre" "$build/size_compare" /usr/bin/time tar gzip lz4 zstd bc
cpus=$(nproc)

echo "tree: $tree ($(du -sb "$tree" | cut -f1) bytes, $(find "$tree" -type f | wc -l) files), $cpus processors"
# prepack skips symbolic links with a note each; count them instead.
"$build/prepack" --store "$work/stored.pre" "$tree" 2>"$work/notes"
"$build/prepack" "$work/packed.pre" "$tree" 2>>"$work/notes"
echo "symbolic links skipped by prepack: $(( $(grep -c 'symbolic link' "$work/notes") / 2 ))"
tar -C "$(dirname "$tree")" -cf "$work/tree.tar" "$(basename "$tree")"
gzip -c "$work/tree.tar" >"$work/tree.tar.gz"
# One large text entry: the tree's text files, 50 MB of them.
mkdir "$work/one"
find "$tree" -type f -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null | head -c 50000000 \
    >"$work/one/text.txt" || true
"$build/prepack" "$work/one.pre" "$work/one" 2>/dev/null
lz4 -q -f "$work/one/text.txt" "$work/text.lz4"
zstd -q -f "$work/one/text.txt" -o "$work/text.zst"
for f in stored.pre packed.pre tree.tar tree.tar.gz one.pre text.lz4 text.zst; do
    printf '%-12s %12d bytes\n' "$f" "$(stat -c %s "$work/$f")"
done

# name:command pairs; each command unpacks into the current directory.
declare -A cmd=(
    [quarnix-stored]="$PWD/$build/quarnix $work/stored.pre"
    [tar-xf]="tar -xf $work/tree.tar"
    [quarnix-packed]="$PWD/$build/quarnix $work/packed.pre"
    [tar-xzf]="tar -xzf $work/tree.tar.gz"
    [quarnix-50MB]="$PWD/$build/quarnix $work/one.pre"
    [lz4-d]="lz4 -q -d -f $work/text.lz4 text.txt"
    [zstd-d]="zstd -q -d -f $work/text.zst -o text.txt"
)
order=(quarnix-stored tar-xf quarnix-packed tar-xzf quarnix-50MB lz4-d zstd-d)
declare -A times mem
time_run() {  # name, command
    rm -rf "$work/out" && mkdir "$work/out"
    local start end
    start=$(date +%s.%N)
    (cd "$work/out" && /usr/bin/time -f '%M' -o "$work/rss" $2 >/dev/null </dev/null)
    end=$(date +%s.%N)
    times[$1]+="$(echo "$end - $start" | bc -l) "
    mem[$1]=$(cat "$work/rss")
}
for ((i = 0; i < runs; i++)); do
    for name in "${order[@]}"; do
        time_run "$name" "${cmd[$name]}"
    done
done

declare -A med
echo
printf '%-16s %10s %14s\n' tool "median s" "peak RSS KiB"
for name in "${order[@]}"; do
    med[$name]=$(echo "${times[$name]}" | median)
    printf '%-16s %10.4f %14d\n' "$name" "${med[$name]}" "${mem[$name]}"
done
echo
printf 'quarnix stored / tar -xf      : %.3f   (target at most 0.5)\n' \
    "$(echo "${med[quarnix-stored]} / ${med[tar-xf]}" | bc -l)"
printf 'quarnix packed / tar -xzf     : %.3f   (target at most 0.25)\n' \
    "$(echo "${med[quarnix-packed]} / ${med[tar-xzf]}" | bc -l)"
printf 'quarnix 50 MB entry / lz4 -d  : %.3f   (target at most 1.0)\n' \
    "$(echo "${med[quarnix-50MB]} / ${med[lz4-d]}" | bc -l)"
printf 'quarnix 50 MB entry / zstd -d : %.3f\n' \
    "$(echo "${med[quarnix-50MB]} / ${med[zstd-d]}" | bc -l)"
limit=$(( 16384 + 2048 * cpus ))
for name in quarnix-stored quarnix-packed quarnix-50MB; do
    printf 'peak memory, %s: %d KiB of at most %d KiB (16 MiB + 2 MiB per job)\n' \
        "$name" "${mem[$name]}" "$limit"
done

echo
echo "scaling with QUARNIX_JOBS (median s of $runs alternating runs)"
job_counts=(1 2 4 8 default)
for ((i = 0; i < runs; i++)); do
    for j in "${job_counts[@]}"; do
        for a in stored packed; do
            if [ "$j" = default ]; then
                time_run "$a-$j" "$PWD/$build/quarnix $work/$a.pre"
            else
                time_run "$a-$j" "env QUARNIX_JOBS=$j $PWD/$build/quarnix $work/$a.pre"
            fi
        done
    done
done
printf '%-8s %10s %10s\n' jobs stored packed
for j in "${job_counts[@]}"; do
    printf '%-8s %10.4f %10.4f\n' "$j" "$(echo "${times[stored-$j]}" | median)" \
        "$(echo "${times[packed-$j]}" | median)"
done

echo
echo "packing (median s of $runs alternating runs; output to $shm)"
mkdir "$work/large"
cp "$work/stored.pre" "$work/large/stored.pre"
large_size=$(stat -c %s "$work/large/stored.pre")
# name:command pairs; each command packs into the current directory.
declare -A pack=(
    [prepack-tree]="$PWD/$build/prepack -q packed.pre $tree"
    [tar-czf]="tar -C $(dirname "$tree") -czf tree.tar.gz $(basename "$tree")"
    [prepack-large-j1]="$PWD/$build/prepack -q -j 1 large.pre $work/large"
    [prepack-large]="$PWD/$build/prepack -q large.pre $work/large"
    [gzip-6-large]="gzip -6 -k -c $work/large/stored.pre"
)
pack_order=(prepack-tree tar-czf prepack-large-j1 prepack-large gzip-6-large)
for ((i = 0; i < runs; i++)); do
    for name in "${pack_order[@]}"; do
        time_run "$name" "${pack[$name]}"
    done
done
printf '%-18s %10s %14s\n' tool "median s" "peak RSS KiB"
for name in "${pack_order[@]}"; do
    med[$name]=$(echo "${times[$name]}" | median)
    printf '%-18s %10.4f %14d\n' "$name" "${med[$name]}" "${mem[$name]}"
done
echo "one large file: $large_size bytes"
printf 'prepack tree / tar -czf              : %.3f   (target at most 0.25)\n' \
    "$(echo "${med[prepack-tree]} / ${med[tar-czf]}" | bc -l)"
printf 'prepack large file, -j 1 / gzip -6   : %.3f   (target at most 1.0)\n' \
    "$(echo "${med[prepack-large-j1]} / ${med[gzip-6-large]}" | bc -l)"
printf 'prepack large file, -j 1 / -j %-6s : %.2f   (target at least 8)\n' "$cpus" \
    "$(echo "${med[prepack-large-j1]} / ${med[prepack-large]}" | bc -l)"
pack_limit=$(( 65536 + 16384 * cpus ))
for name in prepack-tree prepack-large; do
    printf 'peak memory, %s: %d KiB of at most %d KiB (64 MiB + 16 MiB per job)\n' \
        "$name" "${mem[$name]}" "$pack_limit"
done
printf 'peak memory, prepack-large-j1: %d KiB of at most %d KiB\n' \
    "${mem[prepack-large-j1]}" $(( 65536 + 16384 ))

echo
echo "reading without writing: pre against tar (median s of $runs alternating runs)"
declare -A reading=(
    [pre-list]="$PWD/$build/pre list $work/stored.pre"
    [tar-tvf]="tar -tvf $work/tree.tar"
    [pre-test]="$PWD/$build/pre test $work/packed.pre"
    [pre-cat-stored]="$PWD/$build/pre cat $work/stored.pre *"
    [tar-xOf]="tar -xOf $work/tree.tar"
    [pre-cat-packed]="$PWD/$build/pre cat $work/packed.pre *"
    [tar-xOzf]="tar -xOzf $work/tree.tar.gz"
)
reading_order=(pre-list tar-tvf pre-test pre-cat-stored tar-xOf pre-cat-packed tar-xOzf)
set -f  # the patterns are pre's to match
for ((i = 0; i < runs; i++)); do
    for name in "${reading_order[@]}"; do
        time_run "$name" "${reading[$name]}"
    done
done
set +f
printf '%-16s %10s %14s\n' tool "median s" "peak RSS KiB"
for name in "${reading_order[@]}"; do
    med[$name]=$(echo "${times[$name]}" | median)
    printf '%-16s %10.4f %14d\n' "$name" "${med[$name]}" "${mem[$name]}"
done
printf 'pre list / tar -tvf (stored tree)          : %.3f   (target at most 1.0)\n' \
    "$(echo "${med[pre-list]} / ${med[tar-tvf]}" | bc -l)"
printf 'pre test / quarnix extraction (compressed) : %.3f   (target at most 1.0)\n' \
    "$(echo "${med[pre-test]} / ${med[quarnix-packed]}" | bc -l)"
printf 'pre cat / tar -xOf (stored tree)           : %.3f\n' \
    "$(echo "${med[pre-cat-stored]} / ${med[tar-xOf]}" | bc -l)"
printf 'pre cat / tar -xOzf (compressed tree)      : %.3f\n' \
    "$(echo "${med[pre-cat-packed]} / ${med[tar-xOzf]}" | bc -l)"

echo
# The mount's rows: beside bindfs, squashfuse and archivemount.
BUILD="$build" SHM="$shm" bash bench/mount_compare.sh "$tree" "$runs"

echo
echo "sizes of the 50 MB of text against the exhaustive optimum"
"$build/size_compare" "$work/one/text.txt"

echo
echo "many names (bench/names.sh)"
bash bench/names.sh "$tree" "$runs"

echo
echo "edits of a 1 GiB archive against cp (bench/edit.sh)"
bash bench/edit.sh "$runs"
echo
echo "the commit of a writable mount against cp (bench/mount_rw.sh)"
if [ -e /dev/fuse ] && command -v fusermount3 >/dev/null; then
    bash bench/mount_rw.sh "$runs"
else
    echo "no /dev/fuse or fusermount3 here: no rows"
fi

echo
echo "stops at random moments (bench/stops.sh)"
BUILD="$build" bash bench/stops.sh 20
