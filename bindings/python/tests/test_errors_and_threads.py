import errno
import os
import threading

import pytest

import quarnix
from conftest import stored_archive, text_of


def test_the_failures_are_one_family_with_their_attributes(write, tmp_path):
    text = write("text.txt", b"just some text, long enough to be no archive at all\n" * 3)
    with pytest.raises(quarnix.NotAnArchiveError) as caught:
        quarnix.open(text)
    assert isinstance(caught.value, quarnix.Error) and caught.value.path == text
    with pytest.raises(quarnix.FileError) as caught:
        quarnix.open(tmp_path / "missing.pre")
    e = caught.value
    assert isinstance(e, OSError) and isinstance(e, FileNotFoundError) is False
    assert (e.errno, e.filename) == (errno.ENOENT, str(tmp_path / "missing.pre"))
    with pytest.raises(quarnix.FileError) as caught:
        quarnix.create(tmp_path / "no" / "such" / "dir.pre")
    assert caught.value.errno == errno.ENOENT
    path = write("a.pre", stored_archive([("a", b"a")]))
    with quarnix.open(path) as a:
        with pytest.raises(KeyError):
            a.getinfo("b")
        with pytest.raises(quarnix.NotFoundError):
            a.read("b")


def test_hostile_paths_are_refused_and_nothing_lands_outside(write, tmp_path):
    path = write("hostile.pre", stored_archive([
        ("../escape.txt", b"x"), ("/abs.txt", b"x"), ("C:drive.txt", b"x"),
        ("ok/../../up.txt", b"x"), ("fine.txt", b"fine")]))
    out = tmp_path / "out"
    with quarnix.open(path) as a:
        with pytest.raises(quarnix.ExtractError) as caught:
            a.extractall(out)
    e = caught.value
    assert [r.entry.path for r in e.failures] == [
        "../escape.txt", "/abs.txt", "C:drive.txt", "ok/../../up.txt"]
    assert all(isinstance(r.error, quarnix.UnsafePathError) for r in e.failures)
    assert isinstance(e.__cause__, quarnix.UnsafePathError)
    assert sorted(os.listdir(tmp_path)) == ["hostile.pre", "out"]
    assert os.listdir(out) == ["fine.txt"]


def test_bad_arguments_raise_type_and_value_errors(write, tmp_path):
    path = write("a.pre", stored_archive([("a", b"a")]))
    for call, kind in [
        (lambda: quarnix.open(42), TypeError),
        (lambda: quarnix.open(path, "x"), ValueError),
        (lambda: quarnix.open(path, recover="yes"), TypeError),
        (lambda: quarnix.create(tmp_path / "n.pre", level=12), ValueError),
        (lambda: quarnix.create(tmp_path / "n.pre", jobs="4"), TypeError),
        (lambda: quarnix.open(path).read(3.5), TypeError),
        (lambda: quarnix.open(path).extractall(tmp_path / "o", jobs=-1), ValueError),
        (lambda: quarnix.open(path).extractall(tmp_path / "o", strip_components=-1), ValueError),
        (lambda: quarnix.open(path).extractall(tmp_path / "o", members="a"), TypeError),
        (lambda: quarnix.open(path).open("a", "w"), ValueError),
        (lambda: quarnix.open(open(path)), TypeError),
        (lambda: quarnix.create(tmp_path / "n.pre").writestr("x", memoryview(b"abcd")[::2]),
         TypeError),
        (lambda: quarnix.crc32(memoryview(b"abcd")[::2]), TypeError),
    ]:
        with pytest.raises(kind):
            call()
    a = quarnix.open(path)
    a.close()
    with pytest.raises(ValueError):
        a.names()


def test_threads_read_members_at_once(packed):
    members = {"m%d" % i: text_of(400_000, seed=i * 1000) for i in range(4)}
    path = packed(members)
    got = {}
    with quarnix.open(path) as a:
        def read(name):
            for _ in range(3):
                with a.open(name) as f:
                    f.seek(123_456)
                    assert f.read(1000) == members[name][123_456:124_456]
                got[name] = a.read(name)
        threads = [threading.Thread(target=read, args=(n,)) for n in members]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert got == members


def test_progress_is_called_with_bytes_done_and_total(packed, tmp_path):
    path = packed({"a": text_of(100_000), "b": text_of(50_000)})
    calls = []
    with quarnix.open(path) as a:
        a.extractall(tmp_path / "o", progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1] == (150_000, 150_000)
    assert all(d <= t for d, t in calls)


def test_what_a_streams_file_object_raises_comes_through(packed, tmp_path):
    import io
    data = open(packed({"a": text_of(3 << 20), "b": b"b"}, level=0), "rb").read()

    class Broken(io.RawIOBase):
        at = 0

        def readable(self):
            return True

        def readinto(self, buffer):
            if self.at > (2 << 20):  # past what opening reads
                raise OSError(5, "the cable came out")
            n = min(len(buffer), len(data) - self.at, 65536)
            buffer[:n] = data[self.at:self.at + n]
            self.at += n
            return n

    with quarnix.open(Broken()) as a:
        with pytest.raises(OSError, match="the cable came out"):
            a.extractall(tmp_path / "out")
    assert os.listdir(tmp_path / "out") == []
