#!/usr/bin/env bash
# pre mount beside its peers, on one tree and a 96 MB text entry packed with it:
# the mount's peak memory over two 15-reader passes (beside squashfuse), the
# second pass over the compressed archive against the stored one, a full
# first pass against bindfs over the plain tree (and squashfuse, archivemount),
# random 4 KiB reads in the 96 MB compressed entry (beside archivemount), and
# a read at the end of a 1 GiB compressed entry after a remount.
#   bash bench/mount_compare.sh [TREE] [RUNS]     (default /usr/include, 5 runs)
# Needs a built tree in build/ with pre mount, fuse3, bindfs, python3 and bc;
# squashfuse with mksquashfs, and archivemount, for their rows.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=$(realpath "${1:-/usr/include}")
runs=${2:-5}
build=${BUILD:-build}
shm=${SHM:-/dev/shm}
readers=15
work=$(mktemp -d "$shm/quarnix-mount-XXXXXX")
mnt="$work/mnt"
mkdir "$mnt"
# Saved seek points go to the work folder, never the user's cache.
export XDG_CACHE_HOME="$work/cache"
cleanup() {
    fusermount3 -uz "$mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

[ -e /dev/fuse ] && command -v fusermount3 >/dev/null && "$build/pre" --help | grep -q '^  mount ' || {
    echo "pre mount: no /dev/fuse, fusermount3 or libfuse3-dev here: no mount rows"
    exit 0
}

# The tree, and the tree with one 96 MB text entry: its headers repeated.
mkdir -p "$work/src" "$work/src96" "$work/one"
cp -r "$tree" "$work/src/tree"
find "$work/src" -type l -delete
find "$tree" -type f -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null | head -c 50000000 \
    >"$work/text" || true
while [ "$(stat -c %s "$work/one/big.txt" 2>/dev/null || echo 0)" -lt 96000000 ]; do
    cat "$work/text" >>"$work/one/big.txt"
done
truncate -s 96000000 "$work/one/big.txt"
cp -r "$work/src/tree" "$work/src96/tree"
cp "$work/one/big.txt" "$work/src96/big.txt"
"$build/prepack" -q "$work/packed.pre" "$work/src"
"$build/prepack" -q --store "$work/stored.pre" "$work/src"
"$build/prepack" -q "$work/packed96.pre" "$work/src96"
echo "tree: $tree, $(find "$work/src" -type f | wc -l) files, $(du -sb "$work/src" | cut -f1) bytes;" \
    "packed.pre $(stat -c %s "$work/packed.pre"), stored.pre $(stat -c %s "$work/stored.pre")," \
    "packed96.pre (with the 96 MB entry) $(stat -c %s "$work/packed96.pre") bytes"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# One pass over every file below DIR by 15 readers; prints its seconds.
pass() {
    local start end
    start=$(date +%s.%N)
    find "$1" -type f -print0 | xargs -0 -P "$readers" -n 64 cat >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
# The newest process whose command line holds $1.
pid_of() { pgrep -n -f -- "$1" || true; }
mounted() { for _ in $(seq 200); do mountpoint -q "$mnt" && return; sleep 0.01; done; }
down() {
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt"
    for _ in $(seq 200); do mountpoint -q "$mnt" || return 0; sleep 0.01; done
}

declare -A t
add() { t[$1]="${t[$1]:-} $2"; }

have_squash=0
# squashfuse_ll, its low-level build, is the quicker where both are.
squashfuse=$(command -v squashfuse_ll || command -v squashfuse || true)
if [ -n "$squashfuse" ] && command -v mksquashfs >/dev/null; then
    mksquashfs "$work/src" "$work/tree.sqfs" -comp gzip -quiet -no-progress >/dev/null
    mksquashfs "$work/src96" "$work/tree96.sqfs" -comp gzip -quiet -no-progress >/dev/null
    have_squash=1
fi
m() { echo "${t[$1]}" | tr ' ' '\n' | grep . | median; }

# Peak memory over two passes over the tree with the 96 MB entry.
for ((i = 0; i < runs; i++)); do
    "$build/pre" mount "$work/packed96.pre" "$mnt"
    mounted
    pid=$(pid_of "pre mount $work/packed96.pre")
    pass "$mnt" >/dev/null
    pass "$mnt" >/dev/null
    add pre-hwm "$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")"
    down
    if [ $have_squash = 1 ]; then
        "$squashfuse" "$work/tree96.sqfs" "$mnt"
        mounted
        pid=$(pid_of "$squashfuse $work/tree96.sqfs")
        pass "$mnt" >/dev/null
        pass "$mnt" >/dev/null
        add squashfuse-hwm "$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")"
        down
    fi
done
printf 'peak memory over two %d-reader passes, tree and a 96 MB entry, pre mount: %d KiB   (target at most 32768 KiB)\n' \
    "$readers" "$(m pre-hwm)"
[ $have_squash = 1 ] && printf '  the same, squashfuse: %d KiB\n' "$(m squashfuse-hwm)"

# Passes over the tree alone: a fresh mount each run, runs alternating.
for ((i = 0; i < runs; i++)); do
    for kind in packed stored; do
        "$build/pre" mount "$work/$kind.pre" "$mnt"
        mounted
        add "$kind-1" "$(pass "$mnt")"
        add "$kind-2" "$(pass "$mnt")"
        down
    done
    bindfs -r "$work/src" "$mnt"
    mounted
    add bindfs "$(pass "$mnt")"
    down
    if [ $have_squash = 1 ]; then
        "$squashfuse" "$work/tree.sqfs" "$mnt"
        mounted
        add squashfuse "$(pass "$mnt")"
        down
    fi
done
echo "median of $runs runs ($readers readers, find | xargs -P $readers -n 64 cat)"
for k in packed-1 packed-2 stored-1 stored-2 bindfs squashfuse; do
    [ -n "${t[$k]:-}" ] && printf '  %-24s %8.3f s\n' "$k" "$(m "$k")"
done
printf 'second pass, compressed / stored: %.2f   (target at most 1.2)\n' \
    "$(echo "$(m packed-2) / $(m stored-2)" | bc -l)"
printf 'first pass, compressed / bindfs over the plain tree: %.2f   (target at most 1.0)\n' \
    "$(echo "$(m packed-1) / $(m bindfs)" | bc -l)"
[ $have_squash = 1 ] && printf '  squashfuse / bindfs: %.2f\n' "$(echo "$(m squashfuse) / $(m bindfs)" | bc -l)"
if command -v archivemount >/dev/null; then
    tar -C "$work/src" -czf "$work/tree.tar.gz" .
    archivemount -o ro "$work/tree.tar.gz" "$mnt"
    mounted
    # In a session of its own, so that a pass that runs too long is ended
    # with every reader it started.
    setsid bash -c "$(declare -f pass); readers=$readers; pass $mnt" >"$work/am" &
    am=$!
    for ((s = 0; s < 300; s++)); do
        kill -0 "$am" 2>/dev/null || break
        sleep 1
    done
    if kill -0 "$am" 2>/dev/null; then
        kill -- -"$am" 2>/dev/null || true
        wait "$am" 2>/dev/null || true
        echo '  archivemount (one run): stopped after 300 s'
    else
        wait "$am" || true
        printf '  archivemount (one run) / bindfs: %.1f\n' "$(echo "$(cat "$work/am") / $(m bindfs)" | bc -l)"
    fi
    down
fi

# Random 4 KiB reads in the 96 MB compressed entry, after the first.
"$build/pre" mount "$work/packed96.pre" "$mnt"
mounted
read -r median p90 largest < <(python3 bench/mount_reads.py "$mnt/big.txt" 1000 1)
down
printf '1000 random 4 KiB reads in the 96 MB compressed entry, pre mount: median %s ms, p90 %s ms, largest %s ms   (target median 1, p90 2)\n' \
    "$median" "$p90" "$largest"
if command -v archivemount >/dev/null; then
    tar -C "$work/one" -czf "$work/one.tar.gz" big.txt
    archivemount -o ro "$work/one.tar.gz" "$mnt"
    mounted
    read -r median p90 largest < <(timeout 300 python3 bench/mount_reads.py "$mnt/big.txt" 30 1 || echo "- - -")
    down
    printf '30 random 4 KiB reads, the same file in a .tar.gz, archivemount: median %s ms, p90 %s ms, largest %s ms\n' \
        "$median" "$p90" "$largest"
fi

# The last 4 KiB of a 1 GiB compressed entry: after the first mount of the
# archive, and after a remount that takes the seek points the first saved.
rm -rf "$work/src" "$work/src96" "$work/tree.tar.gz" "$work/one.tar.gz"
mkdir "$work/gib"
while [ "$(stat -c %s "$work/gib/big" 2>/dev/null || echo 0)" -lt 1073741824 ]; do
    cat "$work/text" >>"$work/gib/big"
done
truncate -s 1073741000 "$work/gib/big"
"$build/prepack" -q "$work/gib.pre" "$work/gib"
rm -rf "$work/gib"
last() {
    python3 -c 'import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY); size = os.fstat(fd).st_size
start = time.perf_counter(); os.pread(fd, 4096, size - 4096)
print(f"{(time.perf_counter() - start) * 1000:.2f}")' "$1"
}
for ((i = 0; i < runs; i++)); do
    rm -rf "$work/cache"
    "$build/pre" mount "$work/gib.pre" "$mnt"
    mounted
    add first-last "$(last "$mnt/big")"
    down
    sleep 0.2  # the mount's process saves its seek points as it ends
    "$build/pre" mount "$work/gib.pre" "$mnt"
    mounted
    add remount-last "$(last "$mnt/big")"
    down
    sleep 0.2
done
printf 'last 4 KiB of a 1 GiB compressed entry: first mount %.2f ms, after a remount %.2f ms   (target at most 20 ms)\n' \
    "$(m first-last)" "$(m remount-last)"

# Mounting an archive of 100,000 empty files until a listing answers.
mkdir -p "$work/many"
for d in $(seq 0 99); do
    mkdir -p "$work/many/d$d"
    (cd "$work/many/d$d" && touch $(seq -f 'f%g' 0 999))
done
"$build/prepack" -q "$work/many.pre" "$work/many"
start=$(date +%s.%N)
"$build/pre" mount "$work/many.pre" "$mnt"
ls "$mnt/d99" >/dev/null
end=$(date +%s.%N)
down
printf 'mounting 100,000 entries: %.3f s   (target at most 2 s)\n' "$(echo "$end - $start" | bc -l)"
