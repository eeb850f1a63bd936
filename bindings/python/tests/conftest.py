"""Archives for the tests, laid out byte by byte or written by the package."""

import os
import struct
import sys
import zlib

import pytest

# The package of the build tree unless PYTHONPATH names another.
HERE = os.path.dirname(os.path.abspath(__file__))


def entry_bytes(path, data, crc=None, offset=0):
    """A stored entry's bytes, with its pad to the next multiple of 4."""
    name = path.encode("utf-8", "surrogateescape") if isinstance(path, str) else path
    crc = zlib.crc32(data) if crc is None else crc
    raw = struct.pack("<IIII", len(data), 0, len(name) + 1, crc) + name + b"\0" + data
    return raw + b"\0" * (-(offset + len(raw)) % 4)


def stored_archive(entries):
    """An archive of stored entries: (path, data) or (path, data, crc)."""
    body = b""
    for e in entries:
        body += entry_bytes(*e, offset=12 + len(body)) if len(e) == 3 else entry_bytes(
            e[0], e[1], offset=12 + len(body))
    return struct.pack("<III", 12 + len(body), 0, len(entries)) + body


def text_of(size, seed=1):
    """Compressible text of `size` bytes that differs along its length."""
    out = []
    n = 0
    i = seed
    while n < size:
        line = "%08d,row %d,%d,%s\n" % (i, i * 7 % 1000, i * 31 % 977, "x" * (i % 13))
        out.append(line)
        n += len(line)
        i += 1
    return "".join(out).encode()[:size]


@pytest.fixture
def write(tmp_path):
    """write(name, bytes) -> the path of a file of those bytes."""
    def put(name, data):
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        return str(p)
    return put


@pytest.fixture
def packed(tmp_path):
    """packed({name: bytes}, level=6) -> the path of an archive the package wrote."""
    import quarnix

    def pack(members, level=6, name="packed.pre"):
        path = str(tmp_path / name)
        with quarnix.create(path, level=level, jobs=2) as w:
            for n, data in members.items():
                w.writestr(n, data)
        return path
    return pack


def python():
    return sys.executable
