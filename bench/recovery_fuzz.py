#!/usr/bin/env python3
"""Recovery under seeded damage: which untouched entries pre brings back.

Makes COUNT archives of random trees (0 B to 2 MiB entries, text and noise,
nested and UTF-8 names, some names twice), packed by prepack at a random level
and put together again entry by entry, and damages each in one of these ways:
bits flipped, a run zeroed, bytes deleted, bytes inserted (noise or zeros),
a truncation, the archive header overwritten, the entry area's end moved by
one bit, a stretch duplicated, two archives spliced, the entry count zeroed
or changed, two damages at once. Each is extracted from the file and from a
pipe. Per kind it counts the untouched entries (every byte of header, path
and data as packed, wherever they now stand) and those that came back exact,
runs whose status is wrong (0 while something is missing, or anything but 0
where nothing is), files with wrong bytes that no line on stderr names, and
runs where the pipe and the file disagree; apart from those, files of the
packed bytes under a path that damage changed ("renamed": nothing checks a
path, so nothing can tell).
    python3 bench/recovery_fuzz.py BUILD_DIR WORK_DIR [COUNT] [SEED]
Exits 1 when a kind brings back less than 99.5 % or any other count is not 0.
"""
import hashlib
import multiprocessing
import os
import random
import shutil
import struct
import subprocess
import sys

build, work = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 40
pre = os.path.join(build, "pre")
prepack = os.path.join(build, "prepack")

KINDS = ["flip", "zeros", "delete", "insert", "insert_zeros", "truncate", "header",
         "end_offset", "duplicate", "splice", "count_zero", "count_changed", "two"]
NAMES = ["a", "b", "src", "docs", "über", "données", "日本", "x y", "lib", "z"]


def make_tree(rng, root):
    os.makedirs(root)
    files = {}
    for _ in range(rng.randint(1, 24)):
        depth = rng.randint(0, 3)
        parts = [rng.choice(NAMES) for _ in range(depth)]
        parts.append(rng.choice(NAMES) + str(rng.randint(0, 99)) + rng.choice(["", ".txt", ".bin"]))
        path = "/".join(parts)
        if any(p == path or p.startswith(path + "/") or path.startswith(p + "/") for p in files):
            continue
        r = rng.random()
        size = 0 if r < 0.08 else int(2 ** rng.uniform(0, 21)) if r < 0.97 else rng.randint(1 << 20, 2 << 20)
        if rng.random() < 0.6:
            words = [rng.choice(["alpha", "beta", "gamma", "delta", "\n", "0123", "zz"]) for _ in range(64)]
            data = (" ".join(words) * (size // 300 + 1)).encode()[:size]
        else:
            data = rng.randbytes(size)
        files[path] = data
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    return files


def parse(image):
    """Entries of a clean archive: (offset, raw bytes up to the data's end, path)."""
    end = struct.unpack_from("<I", image, 0)[0]
    at, out = 12, []
    while at < end:
        size, packed, name_len, _ = struct.unpack_from("<IIII", image, at)
        data_end = at + 16 + name_len + (packed or size)
        path = image[at + 16:at + 16 + name_len].split(b"\0")[0].decode().replace("\\", "/")
        out.append((image[at:data_end], path))
        at = (data_end + 3) & ~3
    return out


def assemble(raws, count_field=None):
    """An archive of the raw entries, each at a multiple of 4; their spans."""
    body, spans = bytearray(12), []
    for raw in raws:
        spans.append((len(body), len(body) + len(raw)))
        body += raw
        body += b"\0" * (-len(body) % 4)
    struct.pack_into("<III", body, 0, len(body), 0, len(raws) if count_field is None else count_field)
    return bytes(body), spans


def one_archive(rng, root, contents):
    files = make_tree(rng, root)
    out = root + ".pre"
    subprocess.run([prepack, "-q", "-%d" % rng.randint(0, 9), out, root], check=True,
                   stderr=subprocess.DEVNULL)
    with open(out, "rb") as f:
        entries = parse(f.read())
    # A few names twice: the later entry is what extraction leaves.
    if entries and rng.random() < 0.3:
        entries.insert(rng.randint(0, len(entries)), rng.choice(entries))
    raws = [r for r, _ in entries]
    paths = [p for _, p in entries]
    for p in paths:
        contents.setdefault(p, set()).add(hashlib.sha256(files[p]).hexdigest())
    image, spans = assemble(raws)
    return image, spans, paths, files


def damage(rng, kind, image, spans):
    """The damaged image and, per entry, whether it is untouched."""
    n = len(image)
    touched = [False] * len(spans)

    def touch(lo, hi):  # bytes [lo, hi) changed
        for i, (s, e) in enumerate(spans):
            if lo < e and s < hi:
                touched[i] = True

    def cut(p):  # something added or removed at p
        for i, (s, e) in enumerate(spans):
            if s < p < e:
                touched[i] = True

    img = bytearray(image)
    if kind == "flip":
        for _ in range(rng.randint(1, 4)):
            p = rng.randrange(12, n)
            img[p] ^= 1 << rng.randrange(8)
            touch(p, p + 1)
    elif kind == "zeros":
        p = rng.randrange(12, n)
        size = rng.randint(1, 1 << rng.randint(1, 16))
        img[p:p + size] = b"\0" * len(img[p:p + size])
        touch(p, p + size)
    elif kind == "delete":
        p = rng.randrange(12, n)
        size = rng.randint(1, 1 << rng.randint(0, 12))
        del img[p:p + size]
        touch(p, p + size)
        cut(p)
    elif kind in ("insert", "insert_zeros"):
        # Where an entry begins, often: zeros there look like an empty entry.
        p = rng.choice([s for s, _ in spans]) if spans and rng.random() < 0.5 else rng.randrange(12, n + 1)
        size = rng.randint(1, 1 << rng.randint(0, 12))
        img[p:p] = rng.randbytes(size) if kind == "insert" else b"\0" * size
        cut(p)
    elif kind == "truncate":
        p = rng.randrange(12, n)
        del img[p:]
        touch(p, n)
    elif kind == "header":
        img[0:12] = rng.randbytes(12)
    elif kind == "end_offset":
        img[rng.randrange(4)] ^= 1 << rng.randrange(8)
    elif kind == "duplicate":
        a = rng.randrange(12, n)
        b = min(n, a + rng.randint(1, 1 << rng.randint(4, 18)))
        img[b:b] = image[a:b]
        cut(b)
    elif kind == "count_zero":
        img[8:12] = b"\0\0\0\0"
    elif kind == "count_changed":
        c = struct.unpack_from("<I", image, 8)[0]
        struct.pack_into("<I", img, 8, rng.choice([c + rng.randint(1, 9), max(1, c - rng.randint(1, 9)) if c > 1 else c + 1]))
    return bytes(img), touched


def run(args, stdin=None):
    return subprocess.run([pre] + args, stdin=stdin, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=600)


def tree_of(root):
    out = {}
    for d, _, names in os.walk(root):
        for name in names:
            full = os.path.join(d, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def case(number):
    rng = random.Random(seed * 1_000_003 + number)
    kind = KINDS[number % len(KINDS)]
    folder = os.path.join(work, "c%d" % number)
    os.makedirs(folder)
    try:
        contents = {}
        image, spans, paths, files = one_archive(rng, os.path.join(folder, "t1"), contents)
        kinds = [kind]
        if kind == "two":
            # What moves bytes goes last, so that the first damage's offsets
            # still tell which entries it touched.
            moving = ["delete", "insert", "insert_zeros", "duplicate", "truncate"]
            still = [k for k in KINDS if k not in moving and k not in ("two", "splice")]
            kinds = [rng.choice(still), rng.choice(still + moving)]
        expected = []  # (path, content digest) of untouched entries
        changed = False
        if kind == "splice":
            image2, spans2, paths2, files2 = one_archive(rng, os.path.join(folder, "t2"), contents)
            p = rng.randrange(12, len(image))
            q = rng.randrange(12, len(image2))
            damaged = image[:p] + image2[q:]
            expected = [(paths[i], files[paths[i]]) for i, (s, e) in enumerate(spans) if e <= p]
            # Where the cut spares every entry of the first, what follows
            # its entry area is bytes past its end, which are legal and
            # never read when nothing else is wrong.
            changed = any(e > p for s, e in spans)
            if changed:
                expected += [(paths2[i], files2[paths2[i]]) for i, (s, e) in enumerate(spans2) if s >= q]
        else:
            damaged, untouched = image, [True] * len(spans)
            for k in kinds:
                damaged, touched = damage(rng, k, damaged, spans)
                untouched = [u and not t for u, t in zip(untouched, touched)]
            expected = [(paths[i], files[paths[i]]) for i in range(len(spans)) if untouched[i]]
            changed = damaged != image
        # The count changed alone leaves every entry whole: nothing is damage.
        clean_count = kinds == ["count_changed"]
        archive = os.path.join(folder, "d.pre")
        with open(archive, "wb") as f:
            f.write(damaged)
        # Names that are in the tree once only are counted.
        once = {p for p in set(paths) if paths.count(p) == 1}
        if kind == "splice" and changed:
            once = {p for p in once if p not in paths2 and paths2.count(p) <= 1} | \
                   {p for p in set(paths2) if paths2.count(p) == 1 and p not in paths}
        results = []
        for from_pipe in (False, True):
            out = os.path.join(folder, "pipe" if from_pipe else "file")
            os.makedirs(out)
            if from_pipe:
                with open(archive, "rb") as stdin:
                    r = run(["extract", "-C", out, "-"], stdin)
            else:
                r = run(["extract", "-C", out, archive])
            err = r.stderr.decode(errors="replace").replace("pre: -:", "pre: NAME:").replace(
                "pre: %s:" % archive, "pre: NAME:")
            got = tree_of(out)
            back = sum(1 for path, data in expected if path in once
                       and got.get(path) == hashlib.sha256(data).hexdigest())
            counted = sum(1 for path, _ in expected if path in once)
            wrong_files = renamed = 0
            every = set().union(*contents.values()) if contents else set()
            for path, digest in got.items():
                # pre shows bytes that are not UTF-8 as U+FFFD.
                shown = path.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
                if digest not in contents.get(path, set()) and shown not in err:
                    # Bytes as packed under a path that damage changed: the
                    # CRC-32 covers the data alone, so nothing can tell.
                    if digest in every:
                        renamed += 1
                    else:
                        wrong_files += 1
            complete = not changed or clean_count
            all_back = all(got.get(p) == hashlib.sha256(files[p]).hexdigest() for p in once) if kind != "splice" or not changed else False
            bad_status = r.returncode not in (0, 2) or \
                (r.returncode == 0 and not (complete or all_back)) or \
                (clean_count and r.returncode != 0)
            results.append((back, counted, wrong_files, bad_status, renamed,
                            (r.returncode, err, sorted(got.items()))))
        disagree = results[0][5] != results[1][5]
        return kind, results[0][:5], results[1][:5], disagree, number
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(folder, ignore_errors=True)


def main():
    os.makedirs(work, exist_ok=True)
    totals = {k: [0] * 9 for k in KINDS}
    failures = []
    with multiprocessing.Pool(int(os.environ.get("JOBS", "6"))) as pool:
        for kind, f, p, disagree, number in pool.imap_unordered(case, range(count)):
            t = totals[kind]
            t[0] += f[1]
            t[1] += f[0]
            t[2] += p[0]
            t[3] += f[2] + p[2]
            t[4] += int(f[3]) + int(p[3])
            t[5] += int(disagree)
            t[6] += 1
            t[7] += f[4] + p[4]
            if f[0] < f[1] or p[0] < p[1] or f[2] or p[2] or f[3] or p[3] or disagree:
                failures.append((kind, number, f, p, disagree))
    ok = True
    print("%-14s %6s %9s %9s %6s %6s %8s %6s %8s" % ("kind", "cases", "untouched", "file", "pipe",
                                                     "status", "unnamed", "differ", "renamed"))
    for k in KINDS:
        t = totals[k]
        fp = 100.0 * t[1] / t[0] if t[0] else 100.0
        pp = 100.0 * t[2] / t[0] if t[0] else 100.0
        print("%-14s %6d %9d %8.2f%% %5.2f%% %6d %8d %6d %8d" % (k, t[6], t[0], fp, pp, t[4], t[3],
                                                              t[5], t[7]))
        ok = ok and fp >= 99.5 and pp >= 99.5 and t[3] == 0 and t[4] == 0 and t[5] == 0
    for fail in sorted(failures)[:40]:
        print("case", fail[1], fail[0], "file", fail[2], "pipe", fail[3], "differ", fail[4])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
