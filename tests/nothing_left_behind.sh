#!/bin/sh
# usage: nothing_left_behind.sh TAG PRE
# Fails when a FUSE mount of pre on a sandbox of the build tagged TAG, or a
# `pre mount` of the program PRE, outlived the tests: each is named, then
# unmounted (lazily when busy) and killed, so that one run's leftovers never
# reach the next.
tag=$1
pre=$2
left=0
points=$(awk -v tag="/quarnix-test-$tag-" '
    { for (i = 7; i <= NF && $i != "-"; i++) ; if ($(i + 1) == "fuse.pre" && index($5, tag)) print $5 }
' /proc/self/mountinfo)
for point in $points; do
    echo "left behind: a mount of pre on $point"
    left=1
    timeout 10 fusermount3 -u "$point" 2>/dev/null || timeout 10 fusermount3 -uz "$point" 2>/dev/null ||
        umount -l "$point" || echo "error: $point could not be unmounted"
done
for dir in /proc/[0-9]*; do
    [ "$dir/exe" -ef "$pre" ] 2>/dev/null || continue
    tr '\0' ' ' <"$dir/cmdline" 2>/dev/null | grep -q ' mount ' || continue
    echo "left behind: pre mount, process ${dir#/proc/}: $(tr '\0' ' ' <"$dir/cmdline")"
    left=1
    kill -9 "${dir#/proc/}" 2>/dev/null
done
if [ "$left" = 0 ]; then
    echo "no mount of pre and no pre mount process left behind"
fi
exit "$left"
