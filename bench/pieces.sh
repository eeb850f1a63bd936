#!/usr/bin/env bash
# One large entry on every core. Makes 1 GiB of text (the tree's headers,
# over and over), packs it as one compressed entry and as one stored entry,
# and times with farm-bench, alternating each pair of commands:
#   pre test of the compressed entry on every core against --jobs 1, against
#   lz4 -d, zstd -d and pigz -d of the same content to /dev/null, and on two
#   cores (taskset -c 0,1) against --jobs 1 there;
#   pre extract of it against a cp of the extracted file;
#   pre extract of the stored entry (its CRC-32 checked) against quarnix's
#   extraction of it (unchecked, copied in the kernel).
# farm-bench prints medians, the ratio of each pair and peak memory.
#   bash bench/pieces.sh [TREE] [RUNS]      (default /usr/include, 7 runs)
# Needs a built tree in build/ (pre, prepack, quarnix), farm-bench, lz4,
# zstd, pigz and about 6 GiB free in /dev/shm.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

tree=$(realpath "${1:-/usr/include}")
runs=${2:-7}
build=$(realpath "${BUILD:-build}")
shm=${SHM:-/dev/shm}
need "$build/pre" "$build/prepack" "$build/quarnix" farm-bench lz4 zstd pigz taskset
work_dir "$shm" pieces
cd "$work"

mkdir one
find "$tree" -type f -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null >base.txt || true
while [ "$(stat -c %s one/big.txt 2>/dev/null || echo 0)" -lt $((1 << 30)) ]; do
    cat base.txt >>one/big.txt
done
truncate -s $((1 << 30)) one/big.txt
rm base.txt
"$build/prepack" big.pre one
"$build/prepack" --store stored.pre one
lz4 -q -f one/big.txt big.lz4
zstd -q -f -T0 one/big.txt -o big.zst
pigz -c one/big.txt >big.gz
for f in big.pre stored.pre big.lz4 big.zst big.gz; do
    printf '%-12s %12d bytes\n' "$f" "$(stat -c %s "$f")"
done
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

pre="$build/pre"
bench() {  # title, farm-bench arguments...
    echo
    echo "== $1"
    shift
    farm-bench -n "$runs" --timeout 900 "$@"
}
bench "pre test, every core / --jobs 1" --vs "$pre test --jobs 1 big.pre" -- "$pre" test big.pre
bench "pre test, every core / lz4 -d" --vs "sh -c 'lz4 -d -c big.lz4 >/dev/null'" -- "$pre" test big.pre
bench "pre test, every core / zstd -d" --vs "sh -c 'zstd -d -c big.zst >/dev/null'" -- "$pre" test big.pre
bench "pre test, every core / pigz -d" --vs "sh -c 'pigz -d -c big.gz >/dev/null'" -- "$pre" test big.pre
bench "pre test on two cores, --jobs 2 / --jobs 1" --pin 0,1 --vs "$pre test --jobs 1 big.pre" -- \
    "$pre" test --jobs 2 big.pre
bench "pre extract / cp of the extracted file" \
    --vs "sh -c 'rm -rf out && mkdir out && cp one/big.txt out/'" -- \
    sh -c "rm -rf out && mkdir out && exec $pre extract -q -C out big.pre"
bench "stored entry: pre extract (checked) / quarnix (unchecked)" \
    --vs "sh -c 'rm -rf out && mkdir out && cd out && exec $build/quarnix ../stored.pre >/dev/null'" -- \
    sh -c "rm -rf out && mkdir out && exec $pre extract -q -C out stored.pre"
cmp out/one/big.txt one/big.txt 2>/dev/null || cmp out/big.txt one/big.txt
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
