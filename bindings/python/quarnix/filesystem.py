"""The fsspec file system of PRE archives, protocol "pre", in the manner
of fsspec's own zip and tar file systems:

    fsspec.open("pre://tables/2019.csv::archive.pre")
    fsspec.filesystem("pre", fo="archive.pre").ls("/")
    pandas.read_csv("pre://tables/2019.csv::archive.pre")

A local archive is read by the library directly (random access inside
compressed members, several threads at once); one elsewhere is read
through the file object fsspec opens for it. Read-only."""

import fsspec
from fsspec.archive import AbstractArchiveFileSystem

from . import _paths
from ._archive import open_archive


class PreFileSystem(AbstractArchiveFileSystem):
    """The entries of one PRE archive as a read-only file system; folders
    are those the entries' paths imply. Of several entries of one path the
    last is shown, as extraction leaves it."""

    root_marker = ""
    protocol = "pre"
    cachable = False

    def __init__(self, fo="", mode="r", target_protocol=None, target_options=None, **kwargs):
        """`fo` is the archive: a path (local, or a URL for
        `target_protocol`), or an open binary file object."""
        super().__init__(**kwargs)
        if mode != "r":
            raise ValueError("the pre file system is read-only")
        self.of = None
        if isinstance(fo, str):
            local = target_protocol in (None, "file", "local") and not target_options
            if local and fo.startswith("file://"):
                fo = fo[len("file://"):]
            if local and "://" not in fo:
                self.fo = fo
                self.archive = open_archive(fo)
            else:
                self.of = fsspec.open(fo, mode="rb", protocol=target_protocol,
                                      **(target_options or {}))
                self.fo = self.of.__enter__()
                self.archive = open_archive(self.fo)
        else:
            self.fo = fo
            self.archive = open_archive(fo)
        self.dir_cache = None

    @classmethod
    def _strip_protocol(cls, path):
        # Paths are always relative to the archive's root.
        return super()._strip_protocol(path).lstrip("/")

    def close(self):
        """Lets go of the archive."""
        self.archive.close()
        if self.of is not None:
            self.of.__exit__(None, None, None)

    def _get_dirs(self):
        if self.dir_cache is not None:
            return
        entries = {}
        for e in self.archive:
            entries[_paths.key(e.path)] = e
        self.dir_cache = {
            d + "/": {"name": d + "/", "size": 0, "type": "directory"}
            for d in self._all_dirnames(list(entries))
        }
        for name, e in entries.items():
            self.dir_cache[name] = {"name": name, "size": e.size, "type": "file", "crc": e.crc,
                                    "method": e.method, "compressed_size": e.compressed_size,
                                    "offset": e.offset}

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None,
              **kwargs):
        if mode != "rb":
            raise NotImplementedError("the pre file system is read-only")
        path = self._strip_protocol(path)
        info = self.info(path)
        if info["type"] != "file":
            raise IsADirectoryError(path)
        return self.archive.open(path)

    def cat_file(self, path, start=None, end=None, **kwargs):
        path = self._strip_protocol(path)
        if start is None and end is None:
            return self.archive.read(path)
        return super().cat_file(path, start=start, end=end, **kwargs)
