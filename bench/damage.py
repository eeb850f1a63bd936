#!/usr/bin/env python3
"""Recovery past damage: pre extract against GNU tar, damaged at the same places.

Builds a tree of about 860 files (headers, binaries, empty files, two large
ones), packs it with prepack and with tar, damages both in seven ways at the
same places (the same file's header for a size field, the same fraction of the
archive elsewhere), extracts each from the file and from a pipe, and counts
for every kind: the untouched entries that came back exact, the files that
hold wrong bytes and that no line on stderr names, and the exit status.
    python3 bench/damage.py BUILD_DIR WORK_DIR
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys

build, work = sys.argv[1], sys.argv[2]
pre = os.path.join(build, "pre")
prepack = os.path.join(build, "prepack")
rng = random.Random(29)


def make_tree(root):
    os.makedirs(root)
    shutil.copytree("/usr/include/linux", os.path.join(root, "include"))
    bins = os.path.join(root, "bin")
    os.makedirs(bins)
    taken = 0
    for name in sorted(os.listdir("/usr/bin")):
        path = os.path.join("/usr/bin", name)
        if taken == 60 or not os.path.isfile(path) or os.path.islink(path):
            continue
        if 10_000 <= os.path.getsize(path) <= 2_000_000:
            shutil.copy(path, os.path.join(bins, name))
            taken += 1
    empty = os.path.join(root, "empty")
    os.makedirs(empty)
    for i in range(30):
        open(os.path.join(empty, "e%02d" % i), "wb").close()
    with open(os.path.join(root, "large.bin"), "wb") as f:
        f.write(rng.randbytes(8 << 20))
    with open(os.path.join(root, "large.txt"), "wb") as f:
        line = 0
        while f.tell() < 12 << 20:
            f.write(b"line %d of a large text, with some words in it\n" % (line % 7919))
            line += 1


def digests(root):
    out = {}
    for base, _, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def pre_extents(archive):
    """Each entry's path and [start, end) in the archive."""
    listing = json.loads(subprocess.run([pre, "list", "--json", archive], check=True,
                                        capture_output=True).stdout)
    out = []
    for e in listing:
        packed = e["compressed_size"] or e["size"]
        with open(archive, "rb") as f:
            f.seek(e["offset"] + 8)
            name_length = int.from_bytes(f.read(4), "little")
        out.append((e["path"], e["offset"], e["offset"] + 16 + name_length + packed))
    return out


def tar_extents(archive):
    """Each member's path and [start, end) in the tar (header to padded data)."""
    out = []
    with open(archive, "rb") as f:
        data = f.read()
    at = 0
    long_name = None
    start = None
    while at + 512 <= len(data):
        block = data[at:at + 512]
        if block == b"\0" * 512:
            break
        name = block[0:100].split(b"\0")[0].decode()
        prefix = block[345:500].split(b"\0")[0].decode()
        size = int(block[124:136].split(b"\0")[0].strip() or b"0", 8)
        kind = block[156:157]
        if start is None:
            start = at
        body = (size + 511) // 512 * 512
        if kind == b"L":
            long_name = data[at + 512:at + 512 + size].split(b"\0")[0].decode()
        else:
            path = long_name or ((prefix + "/" if prefix else "") + name)
            long_name = None
            if kind in (b"0", b"\0"):
                out.append((path, start, at + 512 + body))
            start = None
        at += 512 + body
    return out


def damage_kinds(extents, length):
    """Seven damages, each a list of edits (offset, delete count, inserted bytes)."""
    middle = [e for e in extents if e[2] - e[1] < 1 << 20]
    def place(fraction):
        return int(length * fraction)
    victim = middle[len(middle) // 3]
    return {
        "zeroed 4 KiB sector": [("zero", place(0.41) // 4096 * 4096, 4096)],
        "flipped byte in a size field": [("size", victim[0])],
        "one byte deleted": [("delete", place(0.37), 1)],
        "three bytes inserted": [("insert", place(0.53), b"\x5a\xa5\x3c")],
        "256 KiB overwritten": [("random", place(0.62), 256 << 10)],
        "truncated": [("truncate", place(0.88))],
        "two damages at once": [("zero", place(0.23) // 4096 * 4096, 4096),
                                ("delete", place(0.71), 1)],
    }


def apply(data, edits, extents, kind_of_archive):
    """The damaged bytes and the [start, end) stretches of the original touched."""
    data = bytearray(data)
    touched = []
    # Later offsets first, so that earlier ones stay where they were.
    def offset_of(edit):
        if edit[0] == "size":
            return [e for e in extents if e[0] == edit[1]][0][1]
        return edit[1]
    for edit in sorted(edits, key=offset_of, reverse=True):
        kind = edit[0]
        if kind == "zero":
            data[edit[1]:edit[1] + edit[2]] = bytes(edit[2])
            touched.append((edit[1], edit[1] + edit[2]))
        elif kind == "random":
            data[edit[1]:edit[1] + edit[2]] = rng.randbytes(edit[2])
            touched.append((edit[1], edit[1] + edit[2]))
        elif kind == "delete":
            del data[edit[1]:edit[1] + edit[2]]
            touched.append((edit[1], edit[1] + edit[2]))
        elif kind == "insert":
            data[edit[1]:edit[1]] = edit[2]
            touched.append((edit[1], edit[1] + 1))
        elif kind == "truncate":
            touched.append((edit[1], len(data)))
            del data[edit[1]:]
        elif kind == "size":
            start = offset_of(edit)
            if kind_of_archive == "pre":
                at = start + 1  # the second byte of the size
            else:
                at = start + 124 + 9  # a digit of the octal size field
            data[at] ^= 0x04
            touched.append((start, start + 16 if kind_of_archive == "pre" else start + 512))
    return bytes(data), touched


def run(cmd, archive, out, pipe):
    os.makedirs(out)
    if pipe:
        with open(archive, "rb") as f:
            r = subprocess.run(cmd + ["-"], cwd=out, stdin=f, capture_output=True)
    else:
        r = subprocess.run(cmd + [archive], cwd=out, stdin=subprocess.DEVNULL,
                           capture_output=True)
    return r.returncode, r.stderr.decode(errors="replace")


def score(extents, touched, want, out, err):
    untouched = [e for e in extents
                 if not any(a < e[2] and e[1] < b for a, b in touched)]
    got = digests(out)
    back = sum(1 for e in untouched if e[0] in got and got[e[0]] == want.get(e[0]))
    wrong_unnamed = sum(1 for path, digest in got.items()
                        if want.get(path) != digest and path not in err)
    return back, len(untouched), wrong_unnamed


def main():
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    tree = os.path.join(work, "tree")
    make_tree(tree)
    want = digests(tree)
    archive = os.path.join(work, "clean.pre")
    subprocess.run([prepack, "-q", archive, tree], check=True, capture_output=True)
    tarball = os.path.join(work, "clean.tar")
    subprocess.run(["tar", "-C", tree, "-cf", tarball, "."], check=True)
    pre_list = pre_extents(archive)
    tar_list = tar_extents(tarball)
    print("tree: %d files; %s %d bytes, %d entries; tar %d bytes" %
          (len(want), os.path.basename(archive), os.path.getsize(archive), len(pre_list),
           os.path.getsize(tarball)))
    with open(archive, "rb") as f:
        pre_bytes = f.read()
    with open(tarball, "rb") as f:
        tar_bytes = f.read()
    pre_kinds = damage_kinds(pre_list, len(pre_bytes))
    tar_kinds = damage_kinds(tar_list, len(tar_bytes))
    print("%-30s %-24s %-24s %-22s" % ("damage", "pre extract (file)", "pre extract (pipe)",
                                       "tar -xf (file)"))
    worst = 100.0
    for name in pre_kinds:
        cells = []
        for kind_of_archive, data, extents, edits in (
                ("pre", pre_bytes, pre_list, pre_kinds[name]),
                ("pre", pre_bytes, pre_list, pre_kinds[name]),
                ("tar", tar_bytes, tar_list, tar_kinds[name])):
            damaged, touched = apply(data, edits, extents, kind_of_archive)
            path = os.path.join(work, "damaged." + kind_of_archive)
            with open(path, "wb") as f:
                f.write(damaged)
            out = os.path.join(work, "out")
            shutil.rmtree(out, ignore_errors=True)
            if kind_of_archive == "pre":
                pipe = len(cells) == 1
                status, err = run([pre, "extract", "-q"], path, out, pipe)
                back, total, wrong = score(extents, touched, want, out, err)
                worst = min(worst, 100.0 * back / total)
            else:
                status, err = run(["tar", "-xf"], path, out, False)
                back, total, wrong = score(
                    [(os.path.normpath(e[0]), e[1], e[2]) for e in extents], touched, want,
                    out, err)
            cells.append("%5.1f%% %3d/%-3d w%d s%d" % (100.0 * back / total, back, total, wrong,
                                                      status))
        print("%-30s %-24s %-24s %-22s" % (name, cells[0], cells[1], cells[2]))
    print("(untouched entries back exact, of all untouched; w: wrong files no line names; "
          "s: exit status)")
    print("worst pre recovery: %.1f%%" % worst)


main()
