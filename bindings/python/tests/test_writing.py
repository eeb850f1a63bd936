import os
import signal
import subprocess
import sys
import textwrap

import pytest

import quarnix
from conftest import stored_archive, text_of


def test_create_adds_files_trees_and_bytes_with_names_as_tar_keeps_them(tmp_path, monkeypatch):
    tree = tmp_path / "src"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "b.txt").write_bytes(b"bee")
    (tree / "a.txt").write_bytes(text_of(50_000))
    os.symlink("a.txt", tree / "link")
    monkeypatch.chdir(tmp_path)
    with quarnix.create("new.pre") as w:
        w.add("./src")
        w.add(str(tree / "a.txt"), arcname="top.txt")
        w.writestr("hello.txt", "hello")
    with quarnix.open("new.pre") as a:
        assert a.names() == ["src/a.txt", "src/sub/b.txt", "top.txt", "hello.txt"]
        assert a.read("src/a.txt") == text_of(50_000)
        assert a.getinfo("src/a.txt").method == "lzss"
        assert a.read("hello.txt") == b"hello"
    with quarnix.create("bad.pre") as w:
        with pytest.raises(quarnix.UnsafePathError):
            w.add("../escape")
        with pytest.raises(quarnix.FileError) as caught:
            w.add("missing")
        assert caught.value.filename == "missing"
    assert os.path.exists("bad.pre")


def test_nothing_is_written_when_the_with_block_raises(tmp_path):
    path = tmp_path / "never.pre"
    with pytest.raises(RuntimeError):
        with quarnix.create(path) as w:
            w.writestr("a", b"a")
            raise RuntimeError("stop")
    assert os.listdir(tmp_path) == []


def test_an_edit_commits_atomically_and_keeps_untouched_entries_byte_for_byte(tmp_path):
    path = tmp_path / "e.pre"
    path.write_bytes(stored_archive([("keep.txt", b"kept"), ("old.txt", b"old"),
                                     ("gone.txt", b"gone"), ("change.txt", b"before")]))
    before = path.read_bytes()
    with quarnix.open(path) as a:
        keep = a.getinfo("keep.txt")
    keep_bytes = before[keep.offset:keep.data_offset + keep.size]
    with pytest.raises(RuntimeError):
        with quarnix.open(path, "a") as e:
            e.delete("gone.txt")
            raise RuntimeError("stop")
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["e.pre"]
    (tmp_path / "disk.txt").write_bytes(b"from disk")
    with quarnix.open(path, "a") as e:
        e.rename("old.txt", "dir/new.txt")
        e.delete("gone.txt")
        e.replace("change.txt", b"after")
        e.add(str(tmp_path / "disk.txt"), arcname="added.txt")
        e.writestr("bytes.txt", b"b")
        assert path.read_bytes() == before  # nothing until the commit
        with pytest.raises(quarnix.NotFoundError):
            e.delete("nothing")
        with pytest.raises(quarnix.NotFoundError):
            e.replace("nothing", b"x")
        with pytest.raises(quarnix.Error):
            e.rename("keep.txt", "dir/new.txt")
        with pytest.raises(quarnix.UnsafePathError):
            e.rename("keep.txt", "../out")
    with quarnix.open(path) as a:
        assert a.names() == ["keep.txt", "dir/new.txt", "change.txt", "added.txt", "bytes.txt"]
        assert [a.read(n) for n in a.names()] == [b"kept", b"old", b"after", b"from disk", b"b"]
        keep = a.getinfo("keep.txt")
    assert path.read_bytes()[keep.offset:keep.data_offset + keep.size] == keep_bytes
    assert sorted(os.listdir(tmp_path)) == ["disk.txt", "e.pre"]


# The library's editor takes a lock on the archive for its edit, so edits
# from several threads at once each see the one before.
def test_two_editors_at_once_lose_no_edit(tmp_path):
    path = tmp_path / "two.pre"
    path.write_bytes(stored_archive([("a", b"a")]))
    import threading
    errors = []

    def edit(name):
        try:
            with quarnix.open(path, "a") as e:
                e.writestr(name, name.encode())
        except Exception as x:  # pragma: no cover - reported below
            errors.append(x)
    threads = [threading.Thread(target=edit, args=("t%d" % i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    with quarnix.open(path) as a:
        assert sorted(a.names()) == ["a", "t0", "t1", "t2", "t3"]


INTERRUPTED = textwrap.dedent("""
    import os, sys, quarnix
    work = sys.argv[2]
    try:
        if sys.argv[1] == "extract":
            with quarnix.open(os.path.join(work, "many.pre")) as a:
                a.extractall(os.path.join(work, "out"), jobs=1)
        else:
            with quarnix.create(os.path.join(work, "new.pre"), jobs=1) as w:
                for i in range(6):
                    w.writestr("f%d" % i, os.urandom(3 << 20))
    except KeyboardInterrupt:
        print("interrupted")
""")


@pytest.mark.parametrize("what", ["extract", "create"])
def test_ctrl_c_stops_it_leaving_nothing_half_made(tmp_path, what):
    with quarnix.create(tmp_path / "many.pre", level=0) as w:
        for i in range(6):
            w.writestr("f%d" % i, bytes([i]) * (2 << 20))
    env = dict(os.environ, QUARNIX_TEST_PAUSE_AFTER="2")
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, what, str(tmp_path)], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stderr.readline() == "quarnix: paused after 2 entries\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert (out, child.returncode) == ("interrupted\n", 0), err
    if what == "extract":
        left = sorted(os.listdir(tmp_path / "out"))
        assert left == ["f0", "f1"]  # the entries done, whole; nothing else
        assert all(os.path.getsize(tmp_path / "out" / f) == 2 << 20 for f in left)
    else:
        assert sorted(os.listdir(tmp_path)) == ["many.pre"]
