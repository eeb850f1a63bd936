"""python3 -m quarnix: list, test, extract, cat and create, with the
essential options of pre and its exit statuses: 0 all went well, 1 some
entries failed or were not found, 2 an archive cannot be used or the
command line is wrong."""

import argparse
import fnmatch
import json
import os
import sys

from . import _paths
from ._archive import open_archive
from ._errors import Error, ExtractError
from ._writing import create

PROG = "python3 -m quarnix"


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Usage(message)


def _say(*parts):
    print("quarnix: " + ": ".join(str(p) for p in parts), file=sys.stderr)


def _reason(error):
    text = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
    path = getattr(error, "path", None) or getattr(error, "filename", None)
    prefix = "%s: " % path
    return text[len(prefix):] if path and text.startswith(prefix) else text


def _open(name):
    if name == "-":
        if sys.stdin.isatty():
            raise _Usage("refusing to read an archive from a terminal")
        return open_archive(sys.stdin.buffer)
    return open_archive(name)


def _selector(members):
    """A test of entry paths for the MEMBERs, and the MEMBERs none met."""
    wanted = [_paths.key(m) for m in members]
    met = set()

    def chosen(path):
        if not wanted:
            return True
        k = _paths.key(path)
        hit = False
        for w in wanted:
            if (k == w or k.startswith(w.rstrip("/") + "/")
                    or (any(c in w for c in "*?[") and fnmatch.fnmatchcase(k, w))):
                met.add(w)
                hit = True
        return hit

    return chosen, lambda: [m for m, w in zip(members, wanted) if w not in met]


def _not_found(archive, missing):
    for m in missing:
        _say(archive, m, "not found in the archive")
    return 1 if missing else 0


def _skips(archive, a):
    for start, end in a.skipped:
        _say(archive, "damaged: bytes %d to %d skipped" % (start, end))
    return 2 if a.skipped else 0


def cmd_list(args):
    chosen, missing = _selector(args.members)
    with _open(args.archive) as a:
        entries = [e for e in a if chosen(e.path)]
        out = sys.stdout
        if args.json:
            out.write("[\n")
            for i, e in enumerate(entries):
                out.write('  {"path": %s, "method": "%s", "size": %d, "compressed_size": %d, '
                          '"crc": %d, "offset": %d}%s\n' % (
                              json.dumps(e.path, ensure_ascii=False), e.method, e.size,
                              0 if e.method == "stored" else e.compressed_size, e.crc,
                              e.offset, "," if i + 1 < len(entries) else ""))
            out.write("]\n")
        else:
            out.write("    Length  Method        Size  Cmpr  CRC-32    Name\n")
            out.write("----------  ------  ----------  ----  --------  ----\n")
            total = packed = 0
            for e in entries:
                saved = (e.size - e.compressed_size) * 100 // e.size if e.size else 0
                out.write("%10d  %-6s  %10d  %3d%%  %08x  %s\n" % (
                    e.size, "LZSS" if e.method == "lzss" else "Stored", e.compressed_size,
                    max(saved, 0), e.crc, e.path))
                total += e.size
                packed += e.compressed_size
            saved = (total - packed) * 100 // total if total else 0
            out.write("----------          ----------  ----            ----\n")
            out.write("%10d          %10d  %3d%%            %d entries\n" % (
                total, packed, max(saved, 0), len(entries)))
        return max(_skips(args.archive, a), _not_found(args.archive, missing()))


def cmd_test(args):
    with _open(args.archive) as a:
        report = a.test(jobs=args.jobs)
        for info, error in report.failures:
            _say(args.archive, info.path, _reason(error))
        if args.verbose:
            bad = {id(i) for i, _ in report.failures}
            for e in a:
                if id(e) not in bad:
                    print("%s: ok" % e.path)
        status = _skips(args.archive, a)
        if report.error is not None:
            _say(args.archive, _reason(report.error))
            status = 2
        return 2 if report.failures else status


def cmd_extract(args):
    chosen, missing = _selector(args.members)
    if not os.path.isdir(args.directory):
        raise _Usage("%s: not a directory" % args.directory)
    with _open(args.archive) as a:
        members = None
        if args.members:
            members = [e for e in a if chosen(e.path)]
        try:
            results = a.extractall(args.directory, members, jobs=args.jobs,
                                   keep_old_files=args.keep_old_files,
                                   strip_components=args.strip_components)
            status = 0
        except ExtractError as e:
            results = e.results
            status = 1
            for r in e.failures:
                _say(args.archive, r.entry.path, _reason(r.error))
                if r.status.name in ("crc_mismatch", "stream_short", "read_failed"):
                    status = 2
        for r in results:
            if r.kept:
                _say(args.archive, r.entry.path, "exists; kept")
            elif args.verbose and r.ok:
                print(r.entry.path)
        status = max(status, _skips(args.archive, a))
        return max(status, _not_found(args.archive, missing()))


def cmd_cat(args):
    chosen, missing = _selector(args.members)
    status = 0
    with _open(args.archive) as a:
        out = sys.stdout.buffer
        for e in a:
            if chosen(e.path):
                try:
                    with a.open(e) as f:
                        while True:
                            chunk = f.read(1 << 20)
                            if not chunk:
                                break
                            out.write(chunk)
                except Error as error:
                    _say(args.archive, e.path, _reason(error))
                    status = 2
        out.flush()
        return max(status, _skips(args.archive, a), _not_found(args.archive, missing()))


def cmd_create(args):
    if args.archive == "-":
        raise _Usage("create writes to a file; give its path")
    level = 0 if args.store else args.level
    here = os.getcwd()
    with create(os.path.join(here, args.archive), level=level, jobs=args.jobs) as w:
        if args.directory:
            os.chdir(args.directory)
        try:
            if len(args.paths) == 1 and os.path.isdir(args.paths[0]) and not args.directory:
                w.add(args.paths[0], "")  # one folder alone: what is below it, as prepack packs
            else:
                for p in args.paths:
                    w.add(p)
        finally:
            os.chdir(here)
    return 0


def _parser():
    p = _Parser(prog=PROG, description="Lists, tests, extracts, prints and creates PRE archives.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    s = sub.add_parser("list", help="list the entries")
    s.add_argument("--json", action="store_true", help="as a JSON array, as pre list --json")
    s.add_argument("archive", metavar="ARCHIVE")
    s.add_argument("members", metavar="MEMBER", nargs="*")
    s.set_defaults(run=cmd_list)
    s = sub.add_parser("test", help="decode every entry and check its CRC-32")
    s.add_argument("-v", "--verbose", action="store_true")
    s.add_argument("-j", "--jobs", type=int, default=0)
    s.add_argument("archive", metavar="ARCHIVE")
    s.set_defaults(run=cmd_test)
    s = sub.add_parser("extract", help="extract below a folder, never outside it")
    s.add_argument("-C", "--directory", default=".", metavar="DIR")
    s.add_argument("-k", "--keep-old-files", action="store_true")
    s.add_argument("--strip-components", type=int, default=0, metavar="N")
    s.add_argument("-j", "--jobs", type=int, default=0)
    s.add_argument("-v", "--verbose", action="store_true")
    s.add_argument("archive", metavar="ARCHIVE")
    s.add_argument("members", metavar="MEMBER", nargs="*")
    s.set_defaults(run=cmd_extract)
    s = sub.add_parser("cat", help="members' bytes to standard output")
    s.add_argument("archive", metavar="ARCHIVE")
    s.add_argument("members", metavar="MEMBER", nargs="+")
    s.set_defaults(run=cmd_cat)
    s = sub.add_parser("create", help="pack files and folders into a new archive")
    s.add_argument("-C", "--directory", metavar="DIR")
    s.add_argument("-l", "--level", type=int, default=6, choices=range(0, 10), metavar="0-9")
    s.add_argument("--store", action="store_true", help="store every entry (level 0)")
    s.add_argument("-j", "--jobs", type=int, default=0)
    s.add_argument("archive", metavar="ARCHIVE")
    s.add_argument("paths", metavar="PATH", nargs="+")
    s.set_defaults(run=cmd_create)
    return p


def main(argv=None):
    """Runs one command; returns the exit status."""
    try:
        args = _parser().parse_args(argv)
        for option in ("jobs", "strip_components"):
            if getattr(args, option, 0) < 0:
                raise _Usage("--%s must be 0 or more" % option.replace("_", "-"))
        return args.run(args)
    except _Usage as e:
        _say(e)
        print("usage: %s {list,test,extract,cat,create} ... (--help for more)" % PROG,
              file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        _say("stopped")
        return 130
    except BrokenPipeError:
        return 2
    except (Error, OSError) as e:
        _say(getattr(e, "path", None) or getattr(e, "filename", None) or "error", _reason(e))
        return 2
