"""The exceptions of quarnix, and the one place that turns the library's
statuses into them."""

import errno as _errno
import os as _os

from . import _quarnix

Status = _quarnix.Status


class Error(Exception):
    """The base of every failure quarnix reports.

    ``path`` names the entry or file it concerns, or is None."""

    def __init__(self, message, path=None):
        super().__init__(message)
        self.path = path


class NotAnArchiveError(Error):
    """The file is not a PRE archive at all (whole or damaged)."""


class DamagedError(Error):
    """The archive is damaged: an entry runs past its end, a path is not
    ended, a compressed stream ends early, or stretches were skipped.

    ``skipped`` lists the byte ranges ``(start, end)`` of the archive from
    which no entry could be read; ``ended_at`` is the offset where a walk
    without recovery ended, or None."""

    def __init__(self, message, path=None, skipped=(), ended_at=None):
        super().__init__(message, path)
        self.skipped = list(skipped)
        self.ended_at = ended_at


class CRCError(Error):
    """An entry's content does not match the CRC-32 it carries.

    ``path`` is the entry's path, ``expected`` the CRC-32 stored,
    ``actual`` that of the content, and ``data`` the content as it came
    (bytes), for those who want it; None where it was not kept whole."""

    def __init__(self, message, path=None, expected=0, actual=0, data=None):
        super().__init__(message, path)
        self.expected = expected
        self.actual = actual
        self.data = data


class UnsafePathError(Error):
    """An entry's path is rooted, holds a drive or ':', or a '..'
    component: it is never written outside the output folder."""


class NotFoundError(Error, KeyError):
    """No entry of the path asked for (also a KeyError, as zipfile's)."""

    def __str__(self):
        return Exception.__str__(self)


class FileError(Error, OSError):
    """The system refused: ``errno``, ``strerror`` and ``filename`` as in
    OSError."""

    def __init__(self, code, strerror, filename=None):
        OSError.__init__(self, code, strerror, filename)
        self.path = filename

    def __str__(self):
        return OSError.__str__(self)


class ExtractError(Error):
    """Some entries of an extraction failed; ``results`` holds what
    happened to each entry, ``failures`` those that failed."""

    def __init__(self, message, results=()):
        super().__init__(message)
        self.results = list(results)
        self.failures = [r for r in self.results if not r.ok]


def _errno_of(reason):
    for code in range(1, 134):
        if _os.strerror(code) == reason:
            return code
    return _errno.EIO


def file_error(status, filename, reason=""):
    """A FileError for a status of the system's failures."""
    if not reason and filename is not None and status == Status.cannot_open:
        try:
            with open(filename, "rb"):
                pass
            if _os.path.isdir(filename):
                reason = _os.strerror(_errno.EISDIR)
        except OSError as e:
            return FileError(e.errno, e.strerror, filename)
    if not reason:
        reason = _quarnix.status_text(status)
        code = {
            Status.cannot_open: _errno.ENOENT,
            Status.exists: _errno.EEXIST,
        }.get(status, _errno.EIO)
        return FileError(code, reason, filename)
    return FileError(_errno_of(reason), reason, filename)


def error_of(status, path=None, reason="", **extra):
    """The exception for a failed status; `path` names what it concerns."""
    text = _quarnix.status_text(status)
    message = "%s: %s" % (path, text) if path is not None else text
    if status == Status.not_an_archive:
        return NotAnArchiveError(message, path)
    if status in (Status.damaged, Status.path_not_terminated, Status.stream_short):
        return DamagedError(message, path, **extra)
    if status == Status.crc_mismatch:
        return CRCError(message, path, **extra)
    if status == Status.unsafe_path:
        return UnsafePathError(message, path)
    if status == Status.not_found:
        return NotFoundError(message, path)
    if status in (Status.cannot_open, Status.read_failed, Status.cannot_create,
                  Status.write_failed, Status.exists):
        return file_error(status, path, reason)
    if status == Status.no_memory:
        return MemoryError(message)
    if status == Status.invalid_argument:
        return ValueError(message)
    if status == Status.cancelled:
        return KeyboardInterrupt()
    return Error(message, path)
