import json
import os
import subprocess
import sys

import fsspec
import pytest

import quarnix
from conftest import stored_archive, text_of

CSV = b"year,value\n2019,1\n2020,2\n"


@pytest.fixture
def tables(packed):
    return packed({"tables/2019.csv": CSV, "tables/more/x.bin": b"x" * 10, "top.txt": b"top"})


def test_fsspec_ls_info_glob_cat_and_open(tables):
    fs = fsspec.filesystem("pre", fo=tables)
    assert fs.ls("/") == ["tables/", "top.txt"]
    assert fs.ls("tables") == ["tables/2019.csv", "tables/more/"]
    assert fs.info("tables/2019.csv")["size"] == len(CSV)
    assert fs.info("tables")["type"] == "directory"
    assert sorted(fs.glob("tables/**/*.bin")) == ["tables/more/x.bin"]
    assert fs.cat("top.txt") == b"top"
    with fs.open("tables/2019.csv") as f:
        assert f.read() == CSV
    with fsspec.open("pre://tables/2019.csv::" + tables) as f:
        assert f.read() == CSV
    with pytest.raises(FileNotFoundError):
        fs.info("nothing")


def test_pandas_reads_a_member_by_its_url(tables):
    import pandas
    frame = pandas.read_csv("pre://tables/2019.csv::" + tables)
    assert list(frame["year"]) == [2019, 2020]


def run(*args, cwd=None):
    r = subprocess.run([sys.executable, "-m", "quarnix", *args], cwd=cwd, capture_output=True,
                       stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout, r.stderr.decode()


def test_the_command_line_lists_tests_extracts_cats_and_creates(tmp_path, tables):
    status, out, err = run("list", "--json", tables)
    assert status == 0 and err == ""
    listed = json.loads(out)
    with quarnix.open(tables) as a:
        assert [e["path"] for e in listed] == a.names()
        assert [(e["size"], e["crc"], e["offset"]) for e in listed] == [
            (i.size, i.crc, i.offset) for i in a]
    status, out, err = run("list", tables)
    assert status == 0 and out.decode().splitlines()[-1].endswith("3 entries")
    assert run("test", tables) == (0, b"", "")
    assert run("cat", tables, "top.txt") == (0, b"top", "")
    assert run("cat", tables, "nothing") == (
        1, b"", "quarnix: %s: nothing: not found in the archive\n" % tables)
    (tmp_path / "out").mkdir()
    assert run("extract", "-C", str(tmp_path / "out"), tables, "tables")[0] == 0
    assert (tmp_path / "out" / "tables" / "2019.csv").read_bytes() == CSV
    assert not (tmp_path / "out" / "top.txt").exists()
    assert run("create", str(tmp_path / "copy.pre"), "tables", cwd=tmp_path / "out")[0] == 0
    with quarnix.open(tmp_path / "copy.pre") as a:
        assert a.names() == ["2019.csv", "more/x.bin"]
    status, out, err = run("list", str(tmp_path / "out" / "tables" / "2019.csv"))
    assert (status, err) == (2, "quarnix: %s: not a PRE archive\n"
                             % (tmp_path / "out" / "tables" / "2019.csv"))
    assert run("list")[0] == 2 and run("frobnicate", tables)[0] == 2
    bad = tmp_path / "bad.pre"
    bad.write_bytes(stored_archive([("a", b"a", 99)]))
    status, out, err = run("test", str(bad))
    assert (status, err) == (2, "quarnix: %s: a: wrong CRC-32\n" % bad)


def test_the_listing_and_json_are_pre_s_own(tables):
    # The programs of the same build tree, beside its python folder.
    pre = os.path.join(os.path.dirname(quarnix.__file__), os.pardir, os.pardir, "pre")
    if not os.path.exists(pre):
        pytest.skip("no pre beside this package")
    for args in (["list"], ["list", "--json"]):
        ours = run(*args, tables)
        theirs = subprocess.run([pre, *args, tables], capture_output=True)
        assert ours == (theirs.returncode, theirs.stdout, theirs.stderr.decode())
