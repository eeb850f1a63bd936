"""Reads, extracts, writes and edits PRE archives, in the manner of zipfile
and tarfile, on the Quarnix library: checked reads (a wrong CRC-32 is
never returned silently), recovery past damage, random access into
compressed members, safe parallel extraction and atomic edits.

    import quarnix
    with quarnix.open("game.pre") as archive:
        for entry in archive:                     # EntryInfo, archive order
            print(entry.path, entry.size, entry.method)
        data = archive.read("data/config.ini")    # checked bytes
        with archive.open("maps/level1.csv") as f:   # seekable, random access
            header = f.readline()
        archive.extractall("out")                 # never outside out/
    with quarnix.create("new.pre") as writer:
        writer.add("docs")                        # a file or a tree
        writer.writestr("hello.txt", b"hello")
    with quarnix.open("new.pre", "a") as editor:  # committed at the end
        editor.rename("hello.txt", "greeting.txt")

Every failure is a quarnix.Error: NotAnArchiveError, DamagedError (with the
byte ranges skipped), CRCError (with the path and the bytes), UnsafePathError,
NotFoundError (a KeyError too), FileError (an OSError too, with errno and
filename), ExtractError (with every entry's result). Long calls release the
GIL; Ctrl-C stops extractall() and create's close() at once, leaving
nothing half made. The fsspec protocol "pre" (quarnix.filesystem) and the
command line ``python3 -m quarnix`` come with it.
"""

import os as _os

from . import _quarnix
from ._archive import Archive, ExtractResult, TestReport, open_archive as _open_archive
from ._errors import (CRCError, DamagedError, Error, ExtractError, FileError,
                      NotAnArchiveError, NotFoundError, Status, UnsafePathError)
from ._member import MemberFile
from ._writing import ArchiveEditor, ArchiveWriter, create, edit

EntryInfo = _quarnix.EntryInfo
__version__ = _quarnix.__version__

__all__ = [
    "open", "create", "edit", "crc32", "is_archive",
    "Archive", "ArchiveWriter", "ArchiveEditor", "EntryInfo", "MemberFile", "ExtractResult",
    "TestReport", "Status",
    "Error", "NotAnArchiveError", "DamagedError", "CRCError", "UnsafePathError",
    "NotFoundError", "FileError", "ExtractError",
]


def open(file, mode="r", *, recover=True, check=True, level=6, jobs=0):
    """Opens the archive `file` (a path, or a binary file object).

    mode "r" reads it (an Archive): a path or a seekable file object with
    random access; a pipe or a socket is read once, front to back. With
    `recover` (the default) the walk looks past damage for the next entry
    and records what it skipped in Archive.skipped; without it, opening a
    damaged archive raises DamagedError. `check` checks every read against
    the entry's CRC-32. mode "w" starts a new archive (as create), mode "a"
    edits one in place (an ArchiveEditor; `level` and `jobs` for the
    entries added)."""
    if mode == "r":
        return _open_archive(file, recover=recover, check=check)
    if mode in ("w", "a"):
        if not isinstance(file, (str, bytes, _os.PathLike)):
            raise TypeError("mode %r takes a path, not %s" % (mode, type(file).__name__))
        return create(file, level=level, jobs=jobs) if mode == "w" else edit(
            file, level=level, jobs=jobs)
    raise ValueError("mode must be 'r', 'w' or 'a', not %r" % (mode,))


def crc32(data, value=0):
    """The CRC-32 of `data` continuing `value`, as zlib.crc32 and the
    archive's entries carry it."""
    return _quarnix.crc32(data, value)


def is_archive(file):
    """True when `file` (a path) is a PRE archive, whole or damaged."""
    try:
        with open(file):
            return True
    except (NotAnArchiveError, OSError, ValueError, TypeError):
        return False

for _name in __all__:
    _thing = globals()[_name]
    if isinstance(_thing, type) and _thing.__module__.startswith("quarnix."):
        _thing.__module__ = "quarnix"
del _name, _thing
