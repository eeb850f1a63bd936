"""Writing a new archive, and editing one in place."""

import os

from . import _quarnix, _paths
from ._errors import Error, NotFoundError, Status, UnsafePathError, error_of


def _tree(disk_path, arcname):
    """(archive name, disk path) of the file or the files below the tree at
    `disk_path`, in byte-wise order of their paths; links and other files
    that are not regular are left out, as pre create leaves them."""
    disk = os.fsdecode(disk_path)
    if not os.path.isdir(disk) or os.path.islink(disk):
        yield arcname, disk
        return
    for top, dirs, files in os.walk(disk):
        dirs.sort(key=os.fsencode)
        rel = os.path.relpath(top, disk)
        for f in sorted(files, key=os.fsencode):
            full = os.path.join(top, f)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            name = f if rel == "." else rel.replace(os.sep, "/") + "/" + f
            yield (arcname + "/" + name if arcname else name), full


def _arcname(disk_path, arcname):
    if arcname is None:
        name = _paths.archive_name(disk_path)
        if name is None:
            raise UnsafePathError("%s: not a path below the working directory; give an arcname"
                                  % os.fsdecode(disk_path), os.fsdecode(disk_path))
        return name
    if not isinstance(arcname, (str, bytes, os.PathLike)):
        raise TypeError("arcname must be a str, not %s" % type(arcname).__name__)
    return os.fsdecode(arcname).strip("/\\")


def _check(status, what, entry=None):
    if status != Status.ok:
        raise error_of(status, entry if entry is not None else what)


def _data(data):
    if isinstance(data, str):
        return data.encode("utf-8")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return data
    raise TypeError("data must be bytes or str, not %s" % type(data).__name__)


class _Pending:
    """What a writer and an editor share: nothing reaches the archive until
    the block ends without an exception (`_finish`), and everything is given
    up when it ends with one."""

    _finish = "close"
    _closed_text = "closed"

    def __init__(self, bound, path):
        self._bound = bound
        self.name = path
        self.closed = False

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            getattr(self, self._finish)()
        else:
            self.abort()
        return False

    def _ready(self):
        if self.closed:
            raise ValueError(self._closed_text)
        return self._bound


class ArchiveWriter(_Pending):
    """A new archive being written (see quarnix.create). Nothing is at its
    path until close() succeeds (or the end of a ``with`` block without an
    exception); after an exception or a failure, nothing is left but what
    stood there before."""

    _finish = "close"
    _closed_text = "the archive is closed"

    def add(self, disk_path, arcname=None):
        """Adds the file, or every regular file below the folder, at
        `disk_path`. Names are kept as tar keeps them: the path as given,
        relative ("./" and leading "/" dropped, a ".." refused), or
        `arcname` in its place. Files are read in close()."""
        bound = self._ready()
        name = _arcname(disk_path, arcname)
        for entry, disk in _tree(disk_path, name):
            _check(bound.add_file(_paths.stored(entry), os.fsencode(disk)), disk, disk)

    def writestr(self, arcname, data):
        """Adds `data` (bytes, or str as UTF-8) as the entry `arcname`."""
        bound = self._ready()
        name = _arcname(None, arcname) if arcname is not None else None
        if not name:
            raise UnsafePathError("an entry needs a name", arcname)
        _check(bound.add_bytes(_paths.stored(name), _data(data)), name, name)

    def close(self):
        """Writes every entry, in the order added, on all cores, and puts
        the archive at its path. Ctrl-C stops it, leaving nothing, and
        raises KeyboardInterrupt."""
        if self.closed:
            return
        bound = self._ready()
        try:
            status, failed = bound.finish()
        except BaseException:
            self.closed = True
            bound.discard()
            raise
        self.closed = True
        bound.discard()
        if status != Status.ok:
            raise error_of(status, failed or self.name)

    def abort(self):
        """Gives the archive up: nothing is written."""
        if not self.closed:
            self.closed = True
            self._bound.discard()

    def __repr__(self):
        return "<quarnix.ArchiveWriter %r%s>" % (self.name, " closed" if self.closed else "")


class ArchiveEditor(_Pending):
    """An archive opened for editing (quarnix.open(path, "a")). Nothing is
    written until commit() (or the end of a ``with`` block without an
    exception), which is atomic: stopped at any moment, the archive is the
    old one or the new one, and every entry no edit names keeps every byte.
    Edits of one archive by two editors at once wait for each other."""

    _finish = "commit"
    _closed_text = "the edit is committed or given up"

    def names(self):
        """The paths the archive will hold, in order, once committed."""
        return [p for p, _, _ in self._ready().entries()]

    def changes(self):
        """(path, change, size) for each entry as commit() would write it;
        change is 'kept', 'added', 'replaced' or 'renamed'."""
        return self._ready().entries()

    def __contains__(self, name):
        k = _paths.key(os.fsdecode(name))
        return any(_paths.key(p) == k for p in self.names())

    def add(self, disk_path, arcname=None):
        """Adds the file, or the files below the folder, at `disk_path`, as
        ArchiveWriter.add names them; an entry of the same path is
        replaced in its place."""
        bound = self._ready()
        name = _arcname(disk_path, arcname)
        for entry, disk in _tree(disk_path, name):
            _check(bound.add_file(_paths.stored(entry), os.fsencode(disk)), disk, disk)

    def writestr(self, arcname, data):
        """Adds `data` (bytes, or str as UTF-8) as the entry `arcname`,
        replacing an entry of that path in its place."""
        bound = self._ready()
        name = _arcname(None, arcname)
        if not name:
            raise UnsafePathError("an entry needs a name", arcname)
        _check(bound.add_bytes(_paths.stored(name), _data(data)), name, name)

    def replace(self, arcname, source):
        """Gives the entry `arcname` new content: `source` is a disk path,
        or bytes. NotFoundError when there is no such entry."""
        if arcname not in self:
            raise NotFoundError("%s: not found in the archive" % arcname, arcname)
        if isinstance(source, (bytes, bytearray, memoryview)):
            self.writestr(arcname, source)
        else:
            self.add(source, arcname)

    def delete(self, arcname):
        """Removes every entry of the path `arcname`; NotFoundError when
        there is none."""
        bound = self._ready()
        _check(bound.remove(_paths.stored(arcname)), os.fsdecode(arcname))

    remove = delete

    def rename(self, old, new, *, replace=False):
        """Gives the entries of path `old` the path `new` (their data go
        across untouched). Where entries of `new` stand, Error unless
        `replace`."""
        bound = self._ready()
        status = bound.rename(_paths.stored(old), _paths.stored(new), bool(replace))
        if status == Status.exists:
            raise Error("%s: exists in the archive (replace=True replaces it)"
                        % os.fsdecode(new), os.fsdecode(new))
        _check(status, os.fsdecode(new) if status == Status.unsafe_path else os.fsdecode(old))

    def commit(self):
        """Writes the edits, atomically; nothing when nothing changed. A
        Ctrl-C meanwhile is raised once the commit is done: a commit is
        never left half made."""
        bound = self._ready()
        self.closed = True
        try:
            status, failed, reason = bound.commit()
        finally:
            bound.discard()
        if status != Status.ok:
            raise error_of(status, failed or self.name, reason)

    def abort(self):
        """Gives the edits up: the archive stays as it is."""
        if not self.closed:
            self.closed = True
            self._bound.discard()

    def __repr__(self):
        return "<quarnix.ArchiveEditor %r%s>" % (self.name, " closed" if self.closed else "")


def create(path, *, level=6, jobs=0):
    """Starts a new archive at `path` (a temporary file beside it until
    close()); `level` 0 stores every entry, 1 is fastest, 9 smallest;
    `jobs` blocks are encoded at once (0: one per processor)."""
    _ints(level, jobs)
    name = os.fsdecode(path)
    status, reason, bound = _quarnix._Writer.create(os.fsencode(path), level, jobs)
    if bound is None:
        raise error_of(status, name, reason)
    return ArchiveWriter(bound, name)


def edit(path, *, level=6, jobs=0):
    """The editor of the archive at `path` (see ArchiveEditor)."""
    _ints(level, jobs)
    name = os.fsdecode(path)
    status, reason, bound = _quarnix._Editor.open(os.fsencode(path), level, jobs)
    if bound is None:
        raise error_of(status, name, reason)
    return ArchiveEditor(bound, name)


def _ints(level, jobs):
    for what, value in (("level", level), ("jobs", jobs)):
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
