#!/usr/bin/env bash
# The commit of a writable mount against a cp of the archive, side by side in
# one run: 4 files of a 1 GiB archive (1,280 entries of 1 MiB) rewritten
# through `pre mount -o rw`, then the time from `fusermount3 -u` until the
# mount's process has committed and ended; beside it fuse-zip on a zip of
# the same tree, which writes its changes when it is unmounted as well. Each
# run starts from a fresh copy (not timed); medians are printed, with the
# ratio to cp and to cp followed by a sync (the commit makes its result
# durable before it renames it). `pre add` of the same 4 files, the editor
# without a mount, is the floor of the commit.
#   bash bench/mount_rw.sh [RUNS] [DIR]   (default 5 runs in $SHM or /dev/shm)
# The peak memory is the mount process's, over its whole life.
# Needs a built tree in build/ (pre, prepack), GNU time, /dev/fuse and fusermount3;
# fuse-zip and zip for its row.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=${1:-5}
build=$(realpath "${BUILD:-build}")
base=${2:-${SHM:-/dev/shm}}
need "$build/pre" "$build/prepack" /usr/bin/time fusermount3 python3
[ -e /dev/fuse ] || { echo "no /dev/fuse here: no rows" >&2; exit 1; }
work=$(mktemp -d "$base/quarnix-mount-rw-XXXXXX")
mnt=$work/mnt
mkdir "$mnt"
export XDG_CACHE_HOME=$work/cache  # the mounts' seek points, not the user's
cleanup() {
    fusermount3 -uz "$mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The tree of bench/edit.sh: a quarter text that compresses, the rest bytes
# that do not.
python3 bench/edit_tree.py "$work/tree"
"$build/prepack" -q -1 "$work/orig.pre" "$work/tree"
have_zip=0
if command -v fuse-zip >/dev/null && command -v zip >/dev/null; then
    (cd "$work/tree" && zip -q -1 -r "$work/orig.zip" .)
    have_zip=1
fi
python3 -c "
open('$work/new.txt','wb').write(b''.join(b'changed %d\n' % i for i in range(120000))[: 1 << 20])"
changed="d03/f01 d11/f17 d20/f04 d29/f33"
for f in $changed; do
    mkdir -p "$work/changed/$(dirname "$f")"
    cp "$work/new.txt" "$work/changed/$f"
done
size=$(stat -c %s "$work/orig.pre")

declare -A times mems
now() { date +%s.%N; }
fresh() {
    rm -f "$work/a.$1" "$work/copy.pre"
    cp "$work/orig.$1" "$work/a.$1"
    sync "$work/a.$1"
}
timed_cp() {
    fresh pre
    local start end
    start=$(now)
    cp "$work/a.pre" "$work/copy.pre"
    end=$(now)
    times[cp]+=" $(echo "$end - $start" | bc -l)"
    fresh pre
    start=$(now)
    cp "$work/a.pre" "$work/copy.pre" && sync "$work/copy.pre"
    end=$(now)
    times[cp+sync]+=" $(echo "$end - $start" | bc -l)"
}
# The same change made by the editor without a mount: the floor of a commit.
timed_add() {
    fresh pre
    local start end
    start=$(now)
    # shellcheck disable=SC2086
    "$build/pre" add -C "$work/changed" "$work/a.pre" $changed >/dev/null
    end=$(now)
    times[pre add]+=" $(echo "$end - $start" | bc -l)"
}
# name, then the mount command (in the foreground) for the archive $work/a.EXT.
timed_commit() {
    local name=$1 ext=$2
    shift 2
    fresh "$ext"
    /usr/bin/time -f '%M' -o "$work/peak" "$@" &
    local pid=$!
    for _ in $(seq 1 500); do
        mountpoint -q "$mnt" && break
        sleep 0.01
    done
    for f in $changed; do
        cp "$work/new.txt" "$mnt/$f"
    done
    local start end
    start=$(now)
    fusermount3 -u "$mnt"
    wait "$pid"
    end=$(now)
    times[$name]+=" $(echo "$end - $start" | bc -l)"
    mems[$name]+=" $(tail -1 "$work/peak")"
}
for _ in $(seq 1 "$runs"); do
    timed_cp
    timed_add
    timed_commit "pre -o rw" pre "$build/pre" mount -f -o rw "$work/a.pre" "$mnt"
    if [ "$have_zip" = 1 ]; then
        timed_commit fuse-zip zip fuse-zip -f "$work/a.zip" "$mnt"
    fi
done
# What the last commit left: the changed files, every other entry as it was.
for f in $changed; do
    "$build/pre" cat "$work/a.pre" "$f" | cmp -s - "$work/new.txt" || { echo "$f was not committed" >&2; exit 1; }
done
"$build/pre" test "$work/a.pre" >/dev/null

cp_time=$(median <<<"${times[cp]}")
sync_time=$(median <<<"${times[cp+sync]}")
printf 'archive: %d bytes, 1,280 entries, 4 files of 1 MiB rewritten; %s runs each, medians; in %s\n' \
    "$size" "$runs" "$base"
printf '%-12s %8s %8s %12s %10s\n' "" seconds "x cp" "x cp+sync" "peak MiB"
names=$'cp\ncp+sync\npre add\npre -o rw'
[ "$have_zip" = 1 ] && names+=$'\n'"fuse-zip"
while IFS= read -r name; do
    t=$(median <<<"${times[$name]}")
    m=-
    [ -n "${mems[$name]:-}" ] && m=$(printf '%.1f' "$(echo "$(median <<<"${mems[$name]}") / 1024" | bc -l)")
    printf '%-12s %8.3f %8.2f %12.2f %10s\n' "$name" "$t" "$(echo "$t / $cp_time" | bc -l)" \
        "$(echo "$t / $sync_time" | bc -l)" "$m"
done <<<"$names"
[ "$have_zip" = 1 ] || echo "fuse-zip or zip is not installed: no comparison"
