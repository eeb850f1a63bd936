// Extracting an archive's entries below an output root, safely: names are
// made through directory handles, each directory's in archive order, never
// through a link, never outside the root; a file that replaces what stood
// at its name is written under a temporary name and renamed over it only
// once it is whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "quarnix/archive.h"
#include "quarnix/status.h"

namespace quarnix {

// What became of one extracted entry.
struct EntryResult {
    // ok: written (and its CRC-32 matched, where checked). stream_short:
    // written, holding the `decoded` bytes its stream gave. crc_mismatch:
    // written whole, but its bytes do not match the CRC-32 it carries; they
    // are kept under its name as they came, for a person to look at, and
    // `crc` tells what they give. Else nothing of it is left: unsafe_path (refused),
    // cannot_create, write_failed, read_failed (the archive failed inside its
    // data; the walk ends here and no later entry is reported), no_memory,
    // exists (kept, with keep_existing; no failure).
    Status status = Status::ok;
    // The bytes its compressed stream gave where it was decoded; its size
    // otherwise. Below the size exactly when the stream ended early.
    uint64_t decoded = 0;
    // The CRC-32 of the bytes written, where check_crc asked for it; else 0.
    uint32_t crc = 0;
    // cannot_create, write_failed: the system's words for it where it gave
    // any ("Permission denied"), else empty.
    std::string reason;
    // Where strip_components changed the path: the path below the root that
    // was (or would have been) made, as the entry gives its separators; else
    // empty, the entry's own path.
    std::string path;
};

struct ExtractOptions {
    // Workers, which make, write and close the entries' files: 0, one per
    // processor the process may run on (two per processor where it may run
    // on two to four); 1, all on the calling thread. The result is the same
    // for every number.
    int jobs = 0;
    // Which entries to extract; empty: every one. Called in archive order.
    std::function<bool(const Entry&)> select;
    // Leaves whatever stands at an entry's name (or what an earlier entry
    // put there) as it is; such an entry is reported `exists`.
    bool keep_existing = false;
    // Drops this many leading directory components of each path before it
    // is checked and made; an entry with nothing left is left out, unreported.
    int strip_components = 0;
    // Checks each written entry's bytes against the CRC-32 it carries as
    // they pass (no second read), on the worker that writes it; a mismatch
    // is reported crc_mismatch. Off: stored entries may be copied inside the
    // kernel, and no CRC is computed.
    bool check_crc = true;
    // Takes entry paths by check_path_here, so that a name holding ":" is
    // made where the system allows it; off: by check_path, which refuses
    // every ":".
    bool plain_colons = false;
    // Large entries use threads the other entries leave free, up to `jobs`
    // in all: a compressed stream of 4 MiB or more is decoded in pieces on
    // several at once, and a large stored entry's CRC-32 is taken in pieces
    // on several while the kernel copies it. The files and results are the
    // same either way. Off: each entry on its one worker.
    bool split_large = true;
    // Called for each selected entry, in archive order, on the calling
    // thread, once its result is known.
    std::function<void(const Entry&, const EntryResult&)> on_entry;
    // Looks past damage for the next entry, as WalkOptions::recover does;
    // each stretch skipped is reported to on_skip, after every entry before
    // it, and makes extract return damaged once the walk has gone on to its
    // end. Off: the walk ends at the first damage (on_end).
    bool recover = false;
    // Called, with `recover`, on the calling thread for each stretch
    // [from, to) from which no entry could be read.
    std::function<void(uint64_t from, uint64_t to)> on_skip;
    // Called, with `recover`, on the calling thread for each Finding of the
    // walk, after every entry before it was reported; each one that is damage
    // makes extract return damaged, as a stretch does.
    std::function<void(const Finding&)> on_finding;
    // Called once when the walk ends early for a reason of its own
    // (not_an_archive, damaged, path_not_terminated, read_failed, no_memory),
    // after every entry before it was reported; `offset` as
    // Archive::for_each_entry's `ended_at`. Not called when an entry's own
    // read_failed ended it.
    std::function<void(Status status, uint64_t offset)> on_end;
    // Polled between entries and between windows of content (about every
    // MiB) on every thread; once it reads true the extraction ends within
    // a window's work and returns cancelled. Entries reported until then
    // are in place; what any other entry made is removed, temporary files
    // included, and no later entry is reported. Null: never cancelled.
    const std::atomic<bool>* cancel = nullptr;
};

// Extracts the selected entries of `archive` below the directory `root`
// (followed if it is a link, as the caller named it), never outside it; when
// `root` cannot be opened, every entry is cannot_create. A later entry of the same path replaces an
// earlier one, as if the entries were extracted one after the other. Returns ok only when every
// selected entry was written whole and the walk reached its end; cancelled
// once `options.cancel` was seen set; else the walk's failure, or the first
// failed entry's status.
Status extract(const Archive& archive, const std::string& root, const ExtractOptions& options);

// True when `path` may be extracted: it does not begin with a separator ("\\"
// or "/"), holds no ":" and has no component that is exactly "..". Reads up
// to the NUL; changes nothing.
bool check_path(const char* path);

// check_path's rule, except that a ":" is a byte like another where this
// system's file names hold it so (everywhere but Windows, where it names a
// drive or a stream). Reads up to the NUL; changes nothing.
bool check_path_here(const char* path);

}  // namespace quarnix
