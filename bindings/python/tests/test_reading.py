import io
import os
import random
import zlib

import pytest

import quarnix
from conftest import stored_archive, text_of

TEXT = text_of(300_000)


def cases(write, packed):
    """(name, archive path, the entries expected as (path, bytes) in order)."""
    dup = stored_archive([("a.txt", b"first"), ("b/c.txt", b"cc"), ("a.txt", b"second")])
    return [
        ("stored", packed({"x/one.bin": b"\x00\x01" * 50, "two.txt": b"two"}, level=0, name="s.pre"),
         [("x/one.bin", b"\x00\x01" * 50), ("two.txt", b"two")]),
        ("compressed", packed({"t/text.csv": TEXT, "empty": b""}, name="c.pre"),
         [("t/text.csv", TEXT), ("empty", b"")]),
        ("empty", write("empty.pre", stored_archive([])), []),
        ("duplicates", write("dup.pre", dup),
         [("a.txt", b"first"), ("b/c.txt", b"cc"), ("a.txt", b"second")]),
    ]


def test_each_archive_reads_as_expected(write, packed, tmp_path):
    for name, path, expected in cases(write, packed):
        with quarnix.open(path) as a:
            assert [(e.path, e.size) for e in a] == [(p, len(d)) for p, d in expected], name
            assert a.names() == [p for p, _ in expected]
            assert not a.damaged and a.skipped == []
            for info, (p, data) in zip(a.entries(), expected):
                assert info.crc == zlib.crc32(data)
                assert info.method == ("lzss" if info.compressed_size < info.size else "stored") \
                    or info.size == 0
                assert a.read(info) == data
                with a.open(info) as f:
                    assert f.read() == data
            last = dict(expected)
            for p, data in last.items():
                assert p in a and a.read(p) == data, name  # the last of a path
            assert "nothing" not in a
            assert a.test().ok
            out = tmp_path / ("out-" + name)
            results = a.extractall(out)
            assert [r.entry.path for r in results] == [p for p, _ in expected]
            got = {str(f.relative_to(out)): f.read_bytes() for f in out.rglob("*") if f.is_file()}
            assert got == last, name


def test_names_are_typed_with_either_separator(write):
    path = write("sep.pre", stored_archive([("dir\\sub\\f.txt", b"f")]))
    with quarnix.open(path) as a:
        assert a.names() == ["dir/sub/f.txt"]
        assert a.read("dir\\sub\\f.txt") == a.read("dir/sub/f.txt") == b"f"
        assert a.getinfo("dir/sub/f.txt").path == "dir/sub/f.txt"


def test_a_path_that_is_not_utf8_survives(write, tmp_path):
    path = write("latin.pre", stored_archive([(b"caf\xe9.txt", b"x")]))
    with quarnix.open(path) as a:
        (name,) = a.names()
        assert os.fsencode(name) == b"caf\xe9.txt"
        assert a.read(name) == b"x"
        a.extractall(tmp_path / "o")
    assert (tmp_path / "o" / os.fsdecode(b"caf\xe9.txt")).read_bytes() == b"x"


def test_a_wrong_crc_is_never_returned_silently(write):
    path = write("bad.pre", stored_archive([("good", b"fine"), ("bad", b"data", 1234)]))
    with quarnix.open(path) as a:
        with pytest.raises(quarnix.CRCError) as caught:
            a.read("bad")
        e = caught.value
        assert (e.path, e.data, e.expected, e.actual) == ("bad", b"data", 1234, zlib.crc32(b"data"))
        assert isinstance(e, quarnix.Error)
        with pytest.raises(quarnix.CRCError):
            a.open("bad").read()
        part = a.open("bad")
        part.seek(1)
        assert part.read(2) == b"at"  # a part cannot be checked
        report = a.test()
        assert not report and [(i.path, type(x)) for i, x in report.failures] == [
            ("bad", quarnix.CRCError)]
    with quarnix.open(path, check=False) as a:
        assert a.read("bad") == b"data"
    # An empty entry with a CRC-32 other than 0 (recovery takes it for damage).
    empty = write("empty.pre", stored_archive([("empty", b"", 99)]))
    with quarnix.open(empty, recover=False) as a:
        with pytest.raises(quarnix.CRCError):
            a.open("empty").read()


def test_damage_is_skipped_and_named(packed, tmp_path):
    path = packed({"a": TEXT[:5000], "b": TEXT[5000:9000], "c": TEXT[9000:20000]}, level=0)
    raw = bytearray(open(path, "rb").read())
    with quarnix.open(path) as a:
        b = a.getinfo("b")
    raw[b.offset:b.offset + 4] = b"\xff\xff\xff\x7f"  # b's size: past the end
    damaged = tmp_path / "damaged.pre"
    damaged.write_bytes(bytes(raw))
    with quarnix.open(damaged) as a:
        assert a.names() == ["a", "c"] and a.damaged
        assert a.skipped and a.skipped[0][0] == b.offset
        assert a.read("c") == TEXT[9000:20000]
        report = a.test()
        assert report.skipped == a.skipped and not report
        with pytest.raises(quarnix.DamagedError) as caught:
            a.extractall(tmp_path / "out")
        assert caught.value.skipped == a.skipped
        assert (tmp_path / "out" / "c").read_bytes() == TEXT[9000:20000]
    with pytest.raises(quarnix.DamagedError) as caught:
        quarnix.open(damaged, recover=False)
    assert caught.value.ended_at == b.offset


def test_a_short_stream_is_damage(packed, tmp_path):
    path = packed({"t": TEXT})
    raw = bytearray(open(path, "rb").read())
    with quarnix.open(path) as a:
        t = a.getinfo("t")
    # The stream's second half as literals of a shorter stream: the size lies.
    raw[t.offset:t.offset + 4] = (t.size + 1000).to_bytes(4, "little")
    bad = tmp_path / "short.pre"
    bad.write_bytes(bytes(raw))
    with quarnix.open(bad) as a:
        with pytest.raises(quarnix.DamagedError):
            a.read("t")


def test_a_member_as_a_file_object_seeks_anywhere(packed):
    data = TEXT + bytes(random.Random(5).getrandbits(8) for _ in range(200_000)) + TEXT
    path = packed({"big": data})
    with quarnix.open(path) as a, a.open("big") as f:
        assert f.seekable() and f.readable()
        rng = random.Random(7)
        for _ in range(300):
            at = rng.randrange(0, len(data) + 10)
            n = rng.choice([1, 17, 4096, 100_000])
            f.seek(at)
            assert f.read(n) == data[at:at + n]
            assert f.tell() == min(at + n, len(data)) or at >= len(data)
        f.seek(-10, io.SEEK_END)
        assert f.read() == data[-10:]
        with pytest.raises(ValueError):
            f.seek(-1)


def test_text_csv_tarfile_zipfile_and_pandas_read_through_it(packed, tmp_path):
    import csv
    import tarfile
    import zipfile

    import pandas

    inner_tar = io.BytesIO()
    with tarfile.open(fileobj=inner_tar, mode="w") as t:
        info = tarfile.TarInfo("in/tar.txt")
        info.size = 3
        t.addfile(info, io.BytesIO(b"tar"))
    inner_zip = io.BytesIO()
    with zipfile.ZipFile(inner_zip, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("in/zip.txt", "zip")
    path = packed({"t.csv": TEXT, "a.tar": inner_tar.getvalue(), "a.zip": inner_zip.getvalue()})
    with quarnix.open(path) as a:
        with io.TextIOWrapper(a.open("t.csv"), encoding="ascii", newline="") as text:
            rows = list(csv.reader(text))
        assert rows == list(csv.reader(io.StringIO(TEXT.decode(), newline="")))
        with tarfile.open(fileobj=a.open("a.tar")) as t:
            assert t.extractfile("in/tar.txt").read() == b"tar"
        with zipfile.ZipFile(a.open("a.zip")) as z:
            assert z.read("in/zip.txt") == b"zip"
        frame = pandas.read_csv(a.open("t.csv"), header=None)
        assert len(frame) == TEXT.count(b"\n") + (0 if TEXT.endswith(b"\n") else 1)


def test_an_archive_from_a_file_object_and_from_a_pipe(packed, tmp_path):
    import subprocess
    path = packed({"a": b"aaa", "b/c": TEXT})
    with open(path, "rb") as f, quarnix.open(f) as a:
        assert a.read("b/c") == TEXT
        assert a.open("b/c").read(5) == TEXT[:5]
    with open(path, "rb") as f:
        with quarnix.open(io.BytesIO(f.read())) as a:
            assert a.names() == ["a", "b/c"]
    # A file object with read() alone (no readinto), seekable and not.
    with open(path, "rb") as f:
        image = f.read()

    class ReadOnly:
        def __init__(self, seekable):
            self.inner, self.can_seek = io.BytesIO(image), seekable

        def read(self, size=-1):
            return self.inner.read(size)

        def seekable(self):
            return self.can_seek

        def seek(self, offset, whence=0):
            return self.inner.seek(offset, whence)

    with quarnix.open(ReadOnly(True)) as a:
        assert a.read("b/c") == TEXT
    with quarnix.open(ReadOnly(False)) as a:
        a.extractall(tmp_path / "read-only")
    assert (tmp_path / "read-only" / "b" / "c").read_bytes() == TEXT
    for use in ("list", "extract", "test"):
        cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
        with quarnix.open(cat.stdout) as a:
            if use == "list":
                assert a.names() == ["a", "b/c"]
                with pytest.raises(ValueError):
                    a.extractall(tmp_path / "never")
            elif use == "extract":
                a.extractall(tmp_path / "piped")
                assert (tmp_path / "piped" / "b" / "c").read_bytes() == TEXT
            else:
                assert a.test().checked == 2
            with pytest.raises((ValueError, io.UnsupportedOperation)):
                a.read("a")
        cat.wait()


def test_extract_one_keep_old_files_and_strip_components(packed, tmp_path):
    path = packed({"top/a.txt": b"new a", "top/sub/b.txt": b"b"})
    out = tmp_path / "out"
    (out / "top").mkdir(parents=True)
    (out / "top" / "a.txt").write_bytes(b"old a")
    with quarnix.open(path) as a:
        results = a.extractall(out, keep_old_files=True)
        assert [(r.entry.path, r.kept, r.ok) for r in results] == [
            ("top/a.txt", True, True), ("top/sub/b.txt", False, True)]
        assert (out / "top" / "a.txt").read_bytes() == b"old a"
        r = a.extract("top/a.txt", out)
        assert (r.entry.path, r.ok, r.kept) == ("top/a.txt", True, False)
        assert (out / "top" / "a.txt").read_bytes() == b"new a"
        a.extractall(tmp_path / "stripped", strip_components=1)
    assert sorted(str(p.relative_to(tmp_path / "stripped"))
                  for p in (tmp_path / "stripped").rglob("*")) == ["a.txt", "sub", "sub/b.txt"]
