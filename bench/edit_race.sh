#!/usr/bin/env bash
# Two changes of one archive started 0-30 ms apart, RUNS times for each pair
# of commands: every run must end with both statuses 0 and the archive that
# running the two one after the other gives (in either order), whole; a
# reader (pre test) runs beside each pair and must never report damage. The
# archive is about 24 MiB, so that an edit takes long enough to meet the
# other; the pairs named mk start where no archive stands, and both make
# it. Prints one line per pair: runs as the serial result / runs.
#   bash bench/edit_race.sh [RUNS] [DIR]   (default 100 runs in $SHM or /dev/shm)
# Exits 1 when any run differs. Needs a built tree in build/ (pre, prepack).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=${1:-100}
build=$(realpath "${BUILD:-build}")
base=${2:-${SHM:-/dev/shm}}
work_dir "$base" race
pre=$build/pre
need "$pre" "$build/prepack" python3 cmp

mkdir -p "$work/tree/d" "$work/src"
python3 - "$work" <<'EOF'
import os, sys
work = sys.argv[1]
for i in range(24):
    body = b"".join(b"row %d of file %d\n" % (r, i) for r in range(40000))[: 1 << 20]
    open(f"{work}/tree/d/f{i:02}", "wb").write(body if i % 2 else os.urandom(1 << 20))
open(f"{work}/src/n1", "wb").write(os.urandom(3 << 20))
open(f"{work}/src/n2", "wb").write(b"".join(b"new %d\n" % r for r in range(400000)))
EOF
"$build/prepack" -q -1 "$work/orig.pre" "$work/tree"

# The commands, by name; each edits $1.
run_cmd() {
    local archive=$1 name=$2
    case $name in
        add1) "$pre" add -0 -C "$work/src" "$archive" n1 ;;
        add2) "$pre" add -C "$work/src" "$archive" n2 ;;
        add1z | mk1z) "$pre" add -1 -C "$work/src" "$archive" n1 ;;
        mk1) "$pre" add -0 -C "$work/src" "$archive" n1 ;;
        mk2) "$pre" add -C "$work/src" "$archive" n2 ;;
        del1) "$pre" delete "$archive" d/f03 ;;
        del2) "$pre" delete "$archive" d/f20 ;;
        ren1) "$pre" rename "$archive" d/f05 moved/five ;;
        ren2) "$pre" rename "$archive" d/f06 moved/six ;;
    esac
}

failed=0
for pair in "add1 add2" "add1z add2" "del1 del2" "add1 del1" "del1 add2" "ren1 ren2" \
    "ren1 add1" "del2 ren2" "mk1 mk2" "mk1z mk2"; do
    read -r a b <<<"$pair"
    # Where the pair starts: the archive, or nothing.
    start() {
        rm -f "$1"
        [[ $a == mk* ]] || cp "$work/orig.pre" "$1"
    }
    # The two serial results.
    start "$work/ab.pre" && run_cmd "$work/ab.pre" "$a" && run_cmd "$work/ab.pre" "$b"
    start "$work/ba.pre" && run_cmd "$work/ba.pre" "$b" && run_cmd "$work/ba.pre" "$a"
    good=0
    for ((n = 0; n < runs; n++)); do
        start "$work/t.pre"
        delay=$(python3 -c "import random; print(random.randint(0, 30) / 1000)")
        (run_cmd "$work/t.pre" "$a" >/dev/null 2>"$work/a.err"; echo $? >"$work/a.st") &
        first=$!
        sleep "$delay"
        (run_cmd "$work/t.pre" "$b" >/dev/null 2>"$work/b.err"; echo $? >"$work/b.st") &
        second=$!
        reader_bad=0
        while kill -0 "$first" 2>/dev/null || kill -0 "$second" 2>/dev/null; do
            [[ -e $work/t.pre ]] || continue
            "$pre" test -q "$work/t.pre" >/dev/null 2>"$work/r.err" || { reader_bad=1; cat "$work/r.err" >&2; }
        done
        wait "$first" "$second"
        if [[ $(cat "$work/a.st") == 0 && $(cat "$work/b.st") == 0 && $reader_bad == 0 ]] &&
            { cmp -s "$work/t.pre" "$work/ab.pre" || cmp -s "$work/t.pre" "$work/ba.pre"; } &&
            "$pre" test -q "$work/t.pre" >/dev/null 2>&1 &&
            ! ls -a "$work" | grep -q '^\.quarnix-'; then
            good=$((good + 1))
        else
            echo "$a & $b run $n: status $(cat "$work/a.st") $(cat "$work/b.st")," \
                "reader $reader_bad: $(cat "$work/a.err" "$work/b.err")" >&2
        fi
    done
    echo "$a & $b: $good/$runs as run one after the other"
    [[ $good == "$runs" ]] || failed=1
done
exit $failed
