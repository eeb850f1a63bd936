#!/usr/bin/env bash
# pre mount: the first 15-reader pass over one 1 GiB compressed file (the
# headers of TREE, again and again), a fresh mount each run, against bindfs
# over the plain file (and squashfuse over an lz4 squashfs image of it, where
# mksquashfs is), with pre mount --jobs 1 beside; the pass is
# find | xargs -P 15 -n 64 cat, as in bench/mount_compare.sh. Runs alternate;
# medians, and the mount's peak memory (VmHWM).
#   bash bench/mount_first_pass.sh [TREE] [RUNS]     (default /usr/include, 5)
# Needs build/pre with the mount (libfuse3-dev), fuse3, bindfs, bc and about
# 2.5 GiB free in /dev/shm.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=$(realpath "${1:-/usr/include}")
runs=${2:-5}
build=$(realpath "${BUILD:-build}")
shm=${SHM:-/dev/shm}
readers=15
for tool in "$build/pre" "$build/prepack" fusermount3 bindfs bc mountpoint; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d "$shm/quarnix-first-pass-XXXXXX")
mnt="$work/mnt"
mkdir "$mnt"
# Saved seek points go to the work folder, never the user's cache, and each
# run's are removed: every pass is a first one.
export XDG_CACHE_HOME="$work/cache"
cleanup() {
    fusermount3 -uz "$mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/one"
find "$tree" -type f -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null >"$work/text" || true
while [ "$(stat -c %s "$work/one/big" 2>/dev/null || echo 0)" -lt $((1 << 30)) ]; do
    cat "$work/text" >>"$work/one/big"
done
truncate -s $((1 << 30)) "$work/one/big"
rm "$work/text"
"$build/prepack" -q "$work/big.pre" "$work/one"
squashfuse=$(command -v squashfuse_ll || command -v squashfuse || true)
have_squash=0
if [ -n "$squashfuse" ] && command -v mksquashfs >/dev/null &&
    mksquashfs "$work/one" "$work/big.sqfs" -comp lz4 -quiet -no-progress >/dev/null 2>&1; then
    have_squash=1
fi
echo "big: $(stat -c %s "$work/one/big") bytes; big.pre $(stat -c %s "$work/big.pre") bytes" \
    "$([ $have_squash = 1 ] && echo "; big.sqfs (lz4) $(stat -c %s "$work/big.sqfs") bytes")"
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pass() {
    local start end
    start=$(date +%s.%N)
    find "$mnt" -type f -print0 | xargs -0 -P "$readers" -n 64 cat >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
mounted() { for _ in $(seq 500); do mountpoint -q "$mnt" && return; sleep 0.01; done; }
down() {
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt"
    for _ in $(seq 500); do mountpoint -q "$mnt" || return 0; sleep 0.01; done
}
declare -A t
add() { t[$1]="${t[$1]:-} $2"; }
m() { echo "${t[$1]}" | tr ' ' '\n' | grep . | median; }
# A pass over a fresh pre mount with ARGS; its seconds and peak memory.
pre_pass() {
    rm -rf "$work/cache"
    "$build/pre" mount "$@" "$work/big.pre" "$mnt"
    mounted
    local pid seconds
    pid=$(pgrep -n -f -- "pre mount $* *$work/big.pre") || pid=""
    seconds=$(pass)
    echo "$seconds $(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)"
    down
    # The process saves the seek points it found as it ends: the next run
    # must not take them.
    while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
    rm -rf "$work/cache"
}

for ((i = 0; i < runs; i++)); do
    # Not read from a process substitution, which would go on unmounting
    # in the background while the next mount is made.
    pre_pass >"$work/pass"
    read -r s hwm <"$work/pass"
    add pre "$s"
    add pre-hwm "$hwm"
    bindfs -r "$work/one" "$mnt"
    mounted
    add bindfs "$(pass)"
    down
    pre_pass --jobs 1 >"$work/pass"
    read -r s hwm <"$work/pass"
    add pre-1 "$s"
    add pre-1-hwm "$hwm"
    if [ $have_squash = 1 ]; then
        "$squashfuse" "$work/big.sqfs" "$mnt"
        mounted
        add squashfuse "$(pass)"
        down
    fi
done
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median of $runs runs, first pass ($readers readers, find | xargs -P $readers -n 64 cat)"
printf '  %-28s %8.3f s   peak %6d KiB\n' "pre mount" "$(m pre)" "$(m pre-hwm)"
printf '  %-28s %8.3f s   peak %6d KiB\n' "pre mount --jobs 1" "$(m pre-1)" "$(m pre-1-hwm)"
printf '  %-28s %8.3f s\n' "bindfs over the plain file" "$(m bindfs)"
[ $have_squash = 1 ] && printf '  %-28s %8.3f s\n' "squashfuse (lz4)" "$(m squashfuse)"
printf 'first pass, pre mount / bindfs: %.2f   (target at most 1.0)\n' \
    "$(echo "$(m pre) / $(m bindfs)" | bc -l)"
printf '  pre mount --jobs 1 / bindfs: %.2f\n' "$(echo "$(m pre-1) / $(m bindfs)" | bc -l)"
[ $have_squash = 1 ] && printf '  squashfuse (lz4) / bindfs: %.2f\n' "$(echo "$(m squashfuse) / $(m bindfs)" | bc -l)"
printf 'peak memory of pre mount: %d KiB   (target at most 65536 KiB)\n' "$(m pre-hwm)"
