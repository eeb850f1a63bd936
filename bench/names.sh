#!/usr/bin/env bash
# Many names: quarnix against tar -xf for /usr/include (stored and
# compressed), 10k, 100k and 1M empty files, at the default number of jobs
# and at QUARNIX_JOBS=1, on all processors and on two (taskset -c 0,1); over
# an existing tree; one path replaced 100,000 times; the listing to a
# terminal (script) against to a file; prepack -0 of one 1 GiB file against
# cp; peak memory at a million entries. Runs alternate; medians are printed.
#   bash bench/names.sh [TREE] [RUNS]     (default /usr/include, 5 runs)
# Needs a built tree in build/ (quarnix, prepack, one_path), GNU tar, gzip,
# script, taskset, python3 and GNU time. Also run by bench/compare.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

tree=$(realpath "${1:-/usr/include}")
runs=${2:-5}
build=$(realpath "${BUILD:-build}")
shm=${SHM:-/dev/shm}
work_dir "$shm" names
need "$build/quarnix" "$build/prepack" "$build/one_path" /usr/bin/time tar gzip script taskset python3 bc
q=$build/quarnix

"$build/prepack" -q --store "$work/stored.pre" "$tree" 2>/dev/null
"$build/prepack" -q "$work/packed.pre" "$tree" 2>/dev/null
tar -C "$(dirname "$tree")" -cf "$work/stored.tar" "$(basename "$tree")"
gzip -c "$work/stored.tar" >"$work/packed.tar.gz"
# Empty files: DIRS directories of FILES each.
for spec in "10k 100 100" "100k 100 1000" "1m 1000 1000"; do
    read -r name dirs files <<<"$spec"
    mkdir "$work/t$name"
    for d in $(seq 1 "$dirs"); do
        mkdir "$work/t$name/d$d"
        (cd "$work/t$name/d$d" && seq -f 'f%g' 1 "$files" | xargs touch)
    done
    (cd "$work" && "$build/prepack" -q "e$name.pre" "t$name" && tar -cf "e$name.tar" "t$name")
    rm -rf "${work:?}/t$name"
done
"$build/one_path" "$work/same.pre" 100000 100
python3 - "$work/same.tar" <<'PY'
import io, sys, tarfile
data = b"x" * 100
with tarfile.open(sys.argv[1], "w") as t:
    for _ in range(100000):
        info = tarfile.TarInfo("same.txt")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
PY

declare -A times
# name, directory to run in ("fresh": a new empty one), command
time_in() {
    local dir=$2
    if [ "$dir" = fresh ]; then
        rm -rf "$work/out" && mkdir "$work/out"
        dir=$work/out
    fi
    local start end
    start=$(date +%s.%N)
    (cd "$dir" && eval "$3" >/dev/null 2>&1 </dev/null)
    end=$(date +%s.%N)
    times[$1]+="$(echo "$end - $start" | bc -l) "
}
med() { echo "${times[$1]}" | median; }
ratio() { echo "$(med "$1") / $(med "$2")" | bc -l; }

rows=(stored:stored.pre:stored.tar packed:packed.pre:packed.tar.gz 10k:e10k.pre:e10k.tar
      100k:e100k.pre:e100k.tar 1m:e1m.pre:e1m.tar)
for cores in all two; do
    pin=""
    [ "$cores" = two ] && pin="taskset -c 0,1"
    for row in "${rows[@]}"; do
        IFS=: read -r name pre tarball <<<"$row"
        n=$runs
        [ "$name" = 1m ] && n=$(( runs < 3 ? runs : 3 ))
        for ((i = 0; i < n; i++)); do
            time_in "$cores-$name-q" fresh "$pin $q $work/$pre"
            time_in "$cores-$name-q1" fresh "QUARNIX_JOBS=1 $pin $q $work/$pre"
            time_in "$cores-$name-tar" fresh "$pin tar -xf $work/$tarball"
        done
    done
done
echo "extraction into an empty root, median s ($runs runs; 3 at a million)"
printf '%-5s %-8s %9s %9s %9s %12s %12s\n' cores tree default jobs=1 "tar -xf" "default/tar" "default/j1"
for cores in all two; do
    for row in "${rows[@]}"; do
        name=${row%%:*}
        printf '%-5s %-8s %9.4f %9.4f %9.4f %12.3f %12.3f\n' "$cores" "$name" \
            "$(med "$cores-$name-q")" "$(med "$cores-$name-q1")" "$(med "$cores-$name-tar")" \
            "$(ratio "$cores-$name-q" "$cores-$name-tar")" "$(ratio "$cores-$name-q" "$cores-$name-q1")"
    done
done
echo "targets: stored/tar at most 0.35, compressed/tar -xzf at most 0.15, empty files/tar at most 0.5,"
echo "default/jobs=1 at most 1.0; two cores: stored/tar at most 0.55, 100k/tar at most 0.7"

echo
mkdir "$work/overq" "$work/overt"
(cd "$work/overq" && "$q" "$work/stored.pre" >/dev/null)
(cd "$work/overt" && tar -xf "$work/stored.tar")
for ((i = 0; i < runs; i++)); do
    time_in over-q "$work/overq" "$q $work/stored.pre"
    time_in over-q1 "$work/overq" "QUARNIX_JOBS=1 $q $work/stored.pre"
    time_in over-tar "$work/overt" "tar -xf $work/stored.tar"
    time_in same-q fresh "$q $work/same.pre"
    time_in same-q1 fresh "QUARNIX_JOBS=1 $q $work/same.pre"
    time_in same-tar fresh "tar -xf $work/same.tar"
done
printf 'over an existing tree: default %.4f s, jobs=1 %.4f s, tar -xf %.4f s; default/tar %.3f   (target at most 0.5)\n' \
    "$(med over-q)" "$(med over-q1)" "$(med over-tar)" "$(ratio over-q over-tar)"
printf 'one path 100,000 times: default %.4f s, jobs=1 %.4f s, tar -xf %.4f s; default/tar %.3f\n' \
    "$(med same-q)" "$(med same-q1)" "$(med same-tar)" "$(ratio same-q same-tar)"

for ((i = 0; i < runs; i++)); do
    time_in list-term fresh "script -qec '$q $work/e100k.pre' /dev/null"
    time_in list-file fresh "$q $work/e100k.pre >$work/listing"
    time_in cat-term fresh "script -qec 'cat $work/listing' /dev/null"
done
printf '100,000 entries listed to a terminal %.4f s, to a file %.4f s: %.2fx   (target at most 1.1x)\n' \
    "$(med list-term)" "$(med list-file)" "$(ratio list-term list-file)"
printf '  the terminal alone (cat of the same listing through script): %.4f s\n' "$(med cat-term)"

mkdir "$work/big"
head -c 1073741824 /dev/urandom >"$work/big/one.bin"
for ((i = 0; i < runs; i++)); do
    time_in prepack-0 "$work" "$build/prepack -q -0 big.pre big && rm big.pre"
    time_in cp "$work" "cp big/one.bin copy.bin && rm copy.bin"
done
printf 'prepack -0 of one 1 GiB file %.4f s, cp %.4f s: %.2fx   (target at most 1.5x)\n' \
    "$(med prepack-0)" "$(med cp)" "$(ratio prepack-0 cp)"
rm -rf "${work:?}/big"

rm -rf "$work/out" && mkdir "$work/out"
(cd "$work/out" && /usr/bin/time -f '%M' -o "$work/rss" "$q" "$work/e1m.pre" >/dev/null)
printf 'peak memory, a million entries: %d KiB   (target at most 16384 KiB)\n' "$(cat "$work/rss")"
