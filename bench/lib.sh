# What the benchmark scripts share. Each sources it once it stands at the
# tree's top: . bench/lib.sh

# need TOOL...: ends the script (status 1, "missing: TOOL") at the first
# TOOL that is neither a command nor an executable path.
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
    done
}

# work_dir BASE NAME: sets work to a new folder quarnix-NAME-XXXXXX in BASE,
# removed when the script exits.
work_dir() {
    work=$(mktemp -d "$1/quarnix-$2-XXXXXX")
    trap 'rm -rf "$work"' EXIT
}

# median: the median of the numbers on standard input, one or more to a
# line; of an even count, the lower of the two in the middle.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
