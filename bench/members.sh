#!/usr/bin/env bash
# Selecting many members: pre list -T with every name of an archive of
# 100,000 empty files (and with a tenth of them, and with one --exclude
# pattern) against tar -tf -T on a tar of the same tree. Runs alternate;
# medians and peak memory are printed.
#   bash bench/members.sh [RUNS]     (default 5 runs)
# Needs a built tree in build/ (pre, prepack), GNU tar, python3 and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=${1:-5}
build=$(realpath "${BUILD:-build}")
shm=${SHM:-/dev/shm}
work_dir "$shm" members
need "$build/pre" "$build/prepack" /usr/bin/time tar python3

mkdir "$work/t"
for d in $(seq 1 100); do
    mkdir "$work/t/d$d"
    (cd "$work/t/d$d" && seq -f 'f%g.txt' 1 1000 | xargs touch)
done
(cd "$work" && "$build/prepack" -q -0 many.pre t && tar -cf many.tar t)
# The same names for both: prepack stores them below t, tar with it.
(cd "$work/t" && find . -type f | sed 's|^\./||' | sort >../all.txt)
(cd "$work" && awk 'NR % 10 == 0' all.txt >tenth.txt && sed 's|^|t/|' all.txt >all.tar.txt &&
    sed 's|^|t/|' tenth.txt >tenth.tar.txt)

# name command...: one run, "seconds KiB" appended to $work/name.
measure() {
    local name=$1
    shift
    /usr/bin/time -f '%e %M' -o "$work/one" "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }
    cat "$work/one" >>"$work/$name"
}
cd "$work"
for _ in $(seq 1 "$runs"); do
    measure pre_all "$build/pre" list -T all.txt many.pre
    measure tar_all tar -tf many.tar -T all.tar.txt
    measure pre_tenth "$build/pre" list -T tenth.txt many.pre
    measure tar_tenth tar -tf many.tar -T tenth.tar.txt
    measure pre_exclude "$build/pre" list --exclude 'd7*' many.pre
    measure tar_exclude tar -tf many.tar --exclude 'd7*'
done
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
printf '%-44s %10s %14s\n' command 'median (s)' 'peak RSS (KiB)'
for row in "pre_all:pre list -T (100,000 names)" "tar_all:tar -tf -T (100,000 names)" \
    "pre_tenth:pre list -T (10,000 names)" "tar_tenth:tar -tf -T (10,000 names)" \
    "pre_exclude:pre list --exclude 'd7*'" "tar_exclude:tar -tf --exclude 'd7*'"; do
    name=${row%%:*}
    printf '%-44s %10s %14s\n' "${row#*:}" "$(cut -d' ' -f1 "$name" | median)" \
        "$(cut -d' ' -f2 "$name" | median)"
done
