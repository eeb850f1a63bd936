"""One member of an archive as a seekable binary file object."""

import io

from . import _quarnix
from ._errors import CRCError, Status, error_of


class MemberFile(io.RawIOBase):
    """A member's content, read through the library's random access: a
    seek costs nothing, and a read far into a compressed member decodes
    from the nearest seek point before it (kept as decoding first passes
    them), never the whole member. Read front to back to its end, its
    bytes are checked against the member's CRC-32 (CRCError at the end, as
    zipfile does) unless the archive was opened with check=False. Safe to
    use alongside other members' files from other threads."""

    def __init__(self, bound, info, check):
        super().__init__()
        self._bound = bound
        self._info = info
        self._check = check
        self._pos = 0
        self._crc = 0       # of [0, _crc_pos) when read in order
        self._crc_pos = 0
        self.name = info.path
        self.size = info.size

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        self._checkClosed()
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        self._checkClosed()
        if whence == io.SEEK_SET:
            pos = offset
        elif whence == io.SEEK_CUR:
            pos = self._pos + offset
        elif whence == io.SEEK_END:
            pos = self.size + offset
        else:
            raise ValueError("whence must be 0, 1 or 2, not %r" % (whence,))
        if pos < 0:
            raise ValueError("negative seek position %d" % pos)
        self._pos = pos
        return pos

    def readinto(self, buffer):
        self._checkClosed()
        view = memoryview(buffer).cast("B")
        if self._pos >= self.size or len(view) == 0:
            if self._pos >= self.size:
                self._check_whole()  # an empty member too
            return 0
        status, got = self._bound.read_into(self._info, self._pos, view)
        if status != Status.ok:
            raise error_of(status, self._info.path)
        if self._check and self._crc_pos == self._pos:
            self._crc = _quarnix.crc32(view[:got], self._crc)
            self._crc_pos += got
            self._check_whole()
        self._pos += got
        return got

    def _check_whole(self):
        # Every byte was read in order: they must give the entry's CRC-32.
        if self._check and self._crc_pos == self.size and self._crc != self._info.crc:
            raise CRCError("%s: %s" % (self._info.path,
                                       _quarnix.status_text(Status.crc_mismatch)),
                           self._info.path, expected=self._info.crc, actual=self._crc)

    def readall(self):
        # One read of the rest, with no buffer growing behind it.
        rest = max(0, self.size - self._pos)
        if rest == 0:
            self._check_whole()
        out = bytearray(rest)
        got = 0
        while got < rest:
            n = self.readinto(memoryview(out)[got:])
            if n == 0:
                break
            got += n
        del out[got:]
        return bytes(out)

    def __repr__(self):
        return "<quarnix.MemberFile %r size=%d>" % (self.name, self.size)
