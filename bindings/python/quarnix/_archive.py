"""Reading an archive: its entries, their checked content, a member as a
file object, a test of everything, and safe extraction."""

import io
import os

from . import _quarnix, _paths
from ._errors import (CRCError, DamagedError, Error, ExtractError, NotFoundError, Status,
                      error_of)
from ._member import MemberFile


class ExtractResult:
    """What became of one entry in an extraction: ``entry`` (EntryInfo),
    ``status`` (the library's Status), ``ok`` (written whole, or kept with
    keep_old_files), ``error`` (the exception that tells why not, or
    None), ``decoded`` (the bytes its stream gave) and ``crc`` (that of the
    bytes written)."""

    __slots__ = ("entry", "status", "decoded", "crc", "_error")

    def __init__(self, entry, status, decoded, crc):
        self.entry = entry
        self.status = status
        self.decoded = decoded
        self.crc = crc
        self._error = None

    @property
    def ok(self):
        return self.status == Status.ok or self.status == Status.exists

    @property
    def error(self):
        if self._error is None and not self.ok:
            entry = self.entry
            if self.status == Status.crc_mismatch:
                self._error = error_of(self.status, entry.path, expected=entry.crc,
                                       actual=self.crc)
            else:
                self._error = error_of(self.status, entry.path)
        return self._error

    @property
    def kept(self):
        """True when an existing file was left in its place (keep_old_files)."""
        return self.status == Status.exists

    def __repr__(self):
        return "<quarnix.ExtractResult %r %s>" % (self.entry.path, self.status.name)


class TestReport:
    """What test() found: ``checked`` (the entries decoded), ``failures``
    (pairs of an EntryInfo and the exception that tells what is wrong
    with it), ``skipped`` (byte ranges from which no entry could be read)
    and ``error`` (what ended the walk early, or None). True when all is
    well."""

    def __init__(self, checked, failures, skipped, error):
        self.checked = checked
        self.failures = failures
        self.skipped = skipped
        self.error = error

    @property
    def ok(self):
        return not self.failures and not self.skipped and self.error is None

    def __bool__(self):
        return self.ok

    def __repr__(self):
        return "<quarnix.TestReport checked=%d failures=%d skipped=%d%s>" % (
            self.checked, len(self.failures), len(self.skipped),
            "" if self.error is None else " error=%r" % (str(self.error),))


class Archive:
    """A PRE archive opened for reading (see quarnix.open).

    Iterating gives its entries (EntryInfo) in archive order; ``name in
    archive`` asks whether an entry of that path is there. One archive may
    be read from several threads at once. An archive read from a stream (a
    pipe, a socket) is read once, front to back: one pass of iteration,
    test() or extractall(), and no read() or open()."""

    def __init__(self, bound, name, check, owned=None):
        self._bound = bound
        self._check = check
        self._owned = owned
        self._by_name = None
        self.name = name
        self.closed = False

    # The context manager and closing.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Lets go of the archive; its files stay usable until they are closed."""
        if not self.closed:
            self.closed = True
            self._by_name = None
            if self._owned is not None:
                self._owned.close()

    def _ready(self):
        if self.closed:
            raise ValueError("I/O operation on a closed archive")
        return self._bound

    def __repr__(self):
        return "<quarnix.Archive %r%s>" % (self.name, " closed" if self.closed else "")

    # Entries.
    def entries(self):
        """The entries (EntryInfo: path, size, compressed_size, method, crc,
        offset) in archive order, duplicates included."""
        bound = self._ready()
        if bound.stream and not bound.consumed:
            bound.walk_stream()
        return bound.entries()

    infolist = entries

    def __iter__(self):
        return iter(self.entries())

    def __len__(self):
        return len(self.entries())

    def names(self):
        """The entries' paths in archive order."""
        return [e.path for e in self.entries()]

    namelist = names

    def _index(self):
        if self._by_name is None:
            self._by_name = {_paths.key(e.path): e for e in self.entries()}
        return self._by_name

    def getinfo(self, name):
        """The entry of path `name` (either separator); of several of one
        path, the last, which extraction leaves in place. NotFoundError (a
        KeyError) when there is none."""
        if isinstance(name, _quarnix.EntryInfo):
            return name
        if not isinstance(name, (str, bytes, os.PathLike)):
            raise TypeError("an entry is named by a str, not %s" % type(name).__name__)
        info = self._index().get(_paths.key(os.fsdecode(name)))
        if info is None:
            raise NotFoundError("%s: not found in the archive" % os.fsdecode(name),
                                os.fsdecode(name))
        return info

    def __contains__(self, name):
        try:
            self.getinfo(name)
        except (NotFoundError, TypeError):
            return False
        return True

    @property
    def skipped(self):
        """The byte ranges (start, end) past damage from which no entry
        could be read; empty for a whole archive."""
        return self._ready().skipped

    @property
    def damaged(self):
        """True when the walk skipped damage or ended early."""
        bound = self._ready()
        return bool(bound.skipped) or bound.walk_status != Status.ok

    # Content.
    def read(self, name):
        """The whole content of the entry `name` (a path or an EntryInfo),
        checked against its CRC-32: CRCError (with the bytes in its
        ``data``) when it does not match, DamagedError when its stream ends
        early. Releases the GIL while it decodes."""
        bound = self._ready()
        if bound.stream:
            raise io.UnsupportedOperation("an archive read from a stream is read once, front "
                                          "to back: iterate, test or extract it")
        info = self.getinfo(name)
        status, data, crc = bound.read(info, self._check)
        if status == Status.ok:
            return data
        if status == Status.crc_mismatch:
            raise error_of(status, info.path, expected=info.crc, actual=crc, data=data)
        raise error_of(status, info.path)

    def open(self, name, mode="r", *, buffer_size=65536):
        """The entry `name` as a seekable binary file object (an
        io.BufferedReader over a MemberFile), read through the library's
        random access without the member in memory: for io.TextIOWrapper,
        csv, tarfile.open(fileobj=...), zipfile.ZipFile, pandas. Checked
        against its CRC-32 once read front to back to its end."""
        if mode not in ("r", "rb"):
            raise ValueError("a member is opened for reading only ('r'), not %r" % (mode,))
        bound = self._ready()
        if bound.stream:
            raise io.UnsupportedOperation("an archive read from a stream has no random access")
        info = self.getinfo(name)
        return io.BufferedReader(MemberFile(bound, info, self._check), buffer_size)

    def test(self, *, jobs=0, progress=None):
        """Decodes every entry, on `jobs` threads (0: one per processor),
        and checks its size and CRC-32; returns a TestReport of what
        failed (it raises only for bad arguments and Ctrl-C). `progress`,
        if given, is called with (bytes done, total) at most five times a
        second."""
        bound = self._ready()
        walk, results, skipped, ended_at = bound.test(_jobs(jobs), progress)
        failures = []
        for info, status, crc in results:
            if status == Status.crc_mismatch:
                failures.append((info, error_of(status, info.path, expected=info.crc,
                                                actual=crc)))
            elif status != Status.ok:
                failures.append((info, error_of(status, info.path)))
        error = None
        if walk != Status.ok:
            error = error_of(walk, self.name, **({"ended_at": ended_at}
                                                 if walk in _DAMAGE else {}))
        return TestReport(len(results), failures, skipped, error)

    def extractall(self, path=".", members=None, *, jobs=0, keep_old_files=False,
                   strip_components=0, progress=None):
        """Extracts the entries (all, or `members`: paths or EntryInfo
        objects) below the folder `path` (made if missing), never outside
        it, on `jobs` workers (0: one per processor), with the same
        refusals as pre extract; a later entry of one path replaces an
        earlier one. Returns an ExtractResult per entry in archive order;
        raises ExtractError (with ``results``) when any entry failed or
        damage was skipped, after extracting what it could. Ctrl-C stops it
        within a fraction of a second, leaving only whole files, and raises
        KeyboardInterrupt. `progress(done, total)` is called at most five
        times a second (total is None for a stream)."""
        bound = self._ready()
        if not isinstance(strip_components, int) or isinstance(strip_components, bool):
            raise TypeError("strip_components must be an int")
        selected = None
        if members is not None:
            if isinstance(members, (str, bytes, _quarnix.EntryInfo)):
                raise TypeError("members is a list of names or EntryInfo objects")
            selected = []
            for m in members:
                if isinstance(m, _quarnix.EntryInfo):
                    selected.append(m)
                else:
                    k = _paths.key(os.fsdecode(m))
                    found = [e for e in self.entries() if _paths.key(e.path) == k]
                    if not found:
                        raise NotFoundError("%s: not found in the archive" % os.fsdecode(m),
                                            os.fsdecode(m))
                    selected.extend(found)
        root = os.fsdecode(path)
        os.makedirs(root, exist_ok=True)
        status, raw, skipped, end = bound.extract(
            os.fsencode(root), selected, _jobs(jobs), bool(keep_old_files), strip_components,
            self._check, progress)
        results = [ExtractResult(*r) for r in raw]
        failed = [r for r in results if not r.ok]
        if status == Status.ok and not failed:
            return results
        if failed:
            first = failed[0].error
            error = ExtractError("%d of %d entries failed; the first: %s"
                                 % (len(failed), len(results), first), results)
            error.__cause__ = first
            raise error
        if skipped:
            raise DamagedError("%s: damaged: %d stretches skipped" % (self.name, len(skipped)),
                               self.name, skipped=skipped)
        if end is not None:
            s, offset = end
            raise error_of(s, self.name, **({"ended_at": offset} if s in _DAMAGE else {}))
        raise error_of(status, self.name)

    def extract(self, member, path="."):
        """Extracts the entry `member` (a path or an EntryInfo) below
        `path`, as extractall does; returns its ExtractResult."""
        info = self.getinfo(member)
        return self.extractall(path, [info])[-1]


_DAMAGE = (Status.damaged, Status.path_not_terminated, Status.stream_short)


def _jobs(jobs):
    if not isinstance(jobs, int) or isinstance(jobs, bool):
        raise TypeError("jobs must be an int")
    if jobs < 0:
        raise ValueError("jobs must be 0 (one per processor) or more")
    return jobs


def open_archive(file, *, recover=True, check=True):
    """The reading half of quarnix.open."""
    if not isinstance(recover, bool) or not isinstance(check, bool):
        raise TypeError("recover and check are True or False")
    if isinstance(file, (str, bytes, os.PathLike)):
        name = os.fsdecode(file)
        status, bound = _quarnix._Archive.open_path(os.fsencode(file), recover)
        if bound is None:
            raise error_of(status, name)
    elif isinstance(file, io.TextIOBase):
        raise TypeError("quarnix.open takes a binary file object, not a text one")
    elif hasattr(file, "read"):
        name = getattr(file, "name", None)
        name = os.fsdecode(name) if isinstance(name, (str, bytes)) else repr(file)
        stream = not (getattr(file, "seekable", lambda: False)())
        status, bound = _quarnix._Archive.open_file(file, recover, stream)
        if bound is None:
            raise error_of(status, name)
    else:
        raise TypeError("quarnix.open takes a path or a binary file object, not %s"
                        % type(file).__name__)
    if not recover and not bound.stream and bound.walk_status != Status.ok:
        s = bound.walk_status
        raise error_of(s, name, **({"ended_at": bound.ended_at} if s in _DAMAGE else {}))
    return Archive(bound, name, check)
