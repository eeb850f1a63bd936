#!/usr/bin/env bash
# Extraction from a pipe against extraction from the file: /usr/include
# stored and compressed, `cat a.pre | pre extract -` beside `pre extract
# a.pre`, with `cat a.tar | tar -x` beside `tar -xf a.tar` as the peer, on all
# processors and on two (taskset -c 0,1); then the stored tree against
# `tar -xf` on 15 and on 2 cores; then one large entry (48 MB, compressed
# and stored) from a pipe against the file; last, 100,000 empty files
# extracted with their names listed to a pseudo-terminal (script -qfc)
# against `cat` of the same listing to it. Runs alternate; medians and the
# largest peak RSS are printed.
#   bash bench/pipe.sh [TREE] [RUNS]     (default /usr/include, 7 runs)
# Needs a built tree in build/ (pre, prepack), GNU tar, gzip, taskset, bc,
# script and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

tree=$(realpath "${1:-/usr/include}")
runs=${2:-7}
build=$(realpath "${BUILD:-build}")
shm=${SHM:-/dev/shm}
work_dir "$shm" pipe
need "$build/pre" "$build/prepack" /usr/bin/time tar gzip taskset bc script
pre=$build/pre

"$build/prepack" -q --store "$work/stored.pre" "$tree" 2>/dev/null
"$build/prepack" -q "$work/packed.pre" "$tree" 2>/dev/null
tar -C "$(dirname "$tree")" -cf "$work/stored.tar" "$(basename "$tree")"
gzip -1 -c "$work/stored.tar" >"$work/packed.tar.gz"

declare -A times rss
# name, command; run in a fresh empty folder, the folder's removal not timed
run() {
    rm -rf "$work/out" && mkdir "$work/out"
    local start end
    start=$(date +%s.%N)
    (cd "$work/out" && /usr/bin/time -f '%M' -o "$work/rss" bash -c "$2" >/dev/null 2>&1 </dev/null)
    end=$(date +%s.%N)
    times[$1]+="$(echo "$end - $start" | bc -l) "
    local kib
    kib=$(tail -n 1 "$work/rss")
    if [ -z "${rss[$1]:-}" ] || [ "$kib" -gt "${rss[$1]}" ]; then rss[$1]=$kib; fi
}
med() { echo "${times[$1]}" | median; }
ratio() { echo "$(med "$1") / $(med "$2")" | bc -l; }

for cores in all two; do
    pin=""
    [ "$cores" = two ] && pin="taskset -c 0,1"
    for ((i = 0; i < runs; i++)); do
        for kind in stored packed; do
            run "$cores-$kind-file" "$pin $pre extract $work/$kind.pre"
            run "$cores-$kind-pipe" "cat $work/$kind.pre | $pin $pre extract -"
        done
        run "$cores-tar-file" "$pin tar -xf $work/stored.tar"
        run "$cores-tar-pipe" "cat $work/stored.tar | $pin tar -x"
        run "$cores-tgz-file" "$pin tar -xzf $work/packed.tar.gz"
        run "$cores-tgz-pipe" "cat $work/packed.tar.gz | $pin tar -xz"
    done
done

echo "extraction of $tree into an empty folder, medians of $runs alternating runs (s), peak RSS (KiB)"
printf '%-5s %-22s %9s %9s %9s %9s %9s\n' cores archive file pipe pipe/file "rss file" "rss pipe"
for cores in all two; do
    for kind in stored packed tar tgz; do
        printf '%-5s %-22s %9.4f %9.4f %9.3f %9d %9d\n' "$cores" "$kind" \
            "$(med "$cores-$kind-file")" "$(med "$cores-$kind-pipe")" \
            "$(ratio "$cores-$kind-pipe" "$cores-$kind-file")" \
            "${rss[$cores-$kind-file]}" "${rss[$cores-$kind-pipe]}"
    done
done
echo "targets: pre's pipe/file at most 1.2; peak memory at most 65536 KiB"
printf 'stored tree, pre extract / tar -xf: all cores %.3f (target at most 0.25), two cores %.3f (target at most 0.5)\n' \
    "$(ratio all-stored-file all-tar-file)" "$(ratio two-stored-file two-tar-file)"

# One large entry from a pipe: 48 MB of the tree's text and noise, compressed
# and stored, made from the bytes the walk read (in pieces, when compressed).
mkdir "$work/large" "$work/large-stored"
for i in $(seq 1 12); do
    head -c 3000000 /dev/urandom
    find "$tree" -type f -name '*.h' -print0 | xargs -0 cat 2>/dev/null | head -c 1000000 || true
done >"$work/large/one"
cp "$work/large/one" "$work/large-stored/one"
(cd "$work" && "$build/prepack" -q large.pre large && "$build/prepack" -q --store large-stored.pre large-stored)
rm -rf "${work:?}/large" "${work:?}/large-stored"
for ((i = 0; i < runs; i++)); do
    for kind in large large-stored; do
        run "$kind-file" "$pre extract $work/$kind.pre"
        run "$kind-pipe" "cat $work/$kind.pre | $pre extract -"
    done
done
for kind in large large-stored; do
    printf '%-22s %9.4f %9.4f %9.3f %9d %9d\n' "one $kind entry" "$(med "$kind-file")" \
        "$(med "$kind-pipe")" "$(ratio "$kind-pipe" "$kind-file")" "${rss[$kind-file]}" \
        "${rss[$kind-pipe]}"
done

# 100 directories of 1,000 empty files, listed to a terminal as they are made.
mkdir "$work/t100k"
for d in $(seq 1 100); do
    mkdir "$work/t100k/d$d"
    (cd "$work/t100k/d$d" && seq -f 'f%g' 1 1000 | xargs touch)
done
(cd "$work" && "$build/prepack" -q e100k.pre t100k)
rm -rf "${work:?}/t100k"
rm -rf "$work/out" && mkdir "$work/out"
(cd "$work/out" && "$pre" extract -v "$work/e100k.pre" >"$work/listing")
for ((i = 0; i < runs; i++)); do
    run term-pre "script -qfc '$pre extract -v $work/e100k.pre' /dev/null"
    run term-cat "script -qfc 'cat $work/listing' /dev/null"
    run null-pre "$pre extract -v $work/e100k.pre"
done
printf '100,000 entries listed to a pseudo-terminal %.4f s, cat of the listing to it %.4f s: %.2fx (target at most 1.1); to /dev/null %.4f s\n' \
    "$(med term-pre)" "$(med term-cat)" "$(ratio term-pre term-cat)" "$(med null-pre)"
