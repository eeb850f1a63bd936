// Reading a PRE archive: its entries in archive order and the content of any
// one of them, from a file or from bytes in memory.
//
// An archive is a 12-byte header (the end of the entry area, four unused
// bytes, an entry count that is only tested for 0) and then its entries, each
// a 16-byte header (size, compressed size or 0 for a stored entry, length of
// the path field, CRC), the path field with its NUL, the data, and pad bytes
// up to the next multiple of 4. Numbers are unsigned 32-bit little-endian.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quarnix/status.h"

namespace quarnix {

// One entry as the archive holds it.
struct Entry {
    std::string path;   // as stored, up to its NUL, either separator; empty when too long to hold
    uint32_t size = 0;  // once extracted
    uint32_t compressed_size = 0;  // of its LZSS stream; 0: stored verbatim
    uint32_t crc = 0;              // as stored; read and extract check the content against it
    uint64_t offset = 0;           // of its 16-byte header in the archive
    uint64_t data_offset = 0;      // of its data in the archive
    uint64_t path_length = 0;      // bytes of the path before its NUL
};

// Paths longer than this (1 MiB) are not held in Entry::path, so that no
// archive can make a walk take memory by its paths; Archive::read_path gives
// their bytes.
constexpr uint64_t kMostHeldPath = uint64_t{1} << 20;

// Bytes at offsets of a stream of known length: what an archive is read from.
// A seam for callers with archives elsewhere (and tests with faults). Reads
// may come from several threads at once.
class Source {
  public:
    virtual ~Source() = default;
    // The stream's length in bytes.
    virtual uint64_t length() const = 0;
    // Reads up to `size` bytes at `offset` into `buffer` and returns how many
    // arrived: fewer than `size` only where the stream ends or fails.
    virtual size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const = 0;
    // True when reads must come front to back (a pipe): extraction then
    // reads it on the calling thread alone, and only a little behind the
    // furthest read may be read again. length() is then an upper bound until the end
    // is met, and exact after.
    virtual bool sequential() const { return false; }
    // For a sequential source: asks that the bytes from `offset` on stay
    // readable again, as far as 64 MiB behind the furthest read, until a
    // later call moves the mark. Others have nothing to do.
    virtual void hold(uint64_t offset) const { (void)offset; }
};

// Fills up to `size` bytes at `buffer` from a stream, front to back, and
// returns how many: 0 only at its end (or when it fails).
using Reader = std::function<size_t(unsigned char* buffer, size_t size)>;

// Called with each window of content in order; returns false to stop.
using Sink = std::function<bool(const unsigned char* data, size_t size)>;

// What a walk past damage says besides the stretches it skips. Every kind
// but count_differs is damage.
struct Finding {
    enum Kind {
        // The archive ends at `offset`, before the end of its entry area
        // that the header gives (`value`): value - offset bytes of entries
        // are missing.
        truncated,
        // The header ends the entry area at `value`, past the archive's end
        // (`offset`), though every entry it counts was found.
        end_past_archive,
        // The entry at `offset` (`path`) was found past the end of the entry
        // area that the header gives (`value`).
        past_end,
        // The entry at `offset` (`path`, visited as it is): `value` bytes
        // follow the NUL of its path field, which writers end with it, so
        // its path may have been cut short by damage.
        path_cut,
        // The entry at `offset` has an empty path: it is not visited.
        empty_path,
        // The entry at `offset` (`path`) has content and a path that ends in
        // a separator, which names directories and no file: it is not
        // visited. (Empty, such an entry is a directory's own, and visited.)
        no_file_name,
        // The empty entry at `offset` (`path`, visited), which no CRC-32
        // can confirm, is kept on weaker evidence: damage follows it, and
        // the entry found after that (if any) does not overlap it.
        weak_empty,
        // The entry at `offset` (`path`, visited before its data were found
        // damaged) reaches over the entry found at `value`: bytes lost from
        // its data moved that one in.
        overrun,
        // Not damage: the header counts `value` entries where the walk,
        // which met no damage, found `offset`.
        count_differs,
    };
    Kind kind = truncated;
    uint64_t offset = 0;
    uint64_t value = 0;
    std::string path;
};

// How a walk meets damage: an entry whose header cannot be true, whose path
// field holds no NUL or whose data pass the end of the archive.
struct WalkOptions {
    // Off: the walk ends at the first damage. On: it looks for the next
    // entry from the next byte on (not the next multiple of 4, since a byte
    // lost or added moves everything after it) and goes on from there. An
    // entry is then taken as it stands where its header could be true and so
    // could what follows it; anywhere else, and wherever it was looked for,
    // only when its header and path are plausible and its data decode to
    // its size and match its CRC-32. Headers are tested in a few
    // instructions before anything is decoded; from a file a rejected entry
    // costs a read of its data, from a pipe a look-back of at most 64 MiB
    // (an entry longer than that is taken as it stands there, and not looked
    // for past damage).
    bool recover = false;
    // With `recover`: called in archive order, between the visits, with each
    // stretch [from, to) of the archive from which no entry could be read
    // (a damaged archive header makes the stretch begin at 0); `to` passes
    // the archive's length where it ends before its entry area does.
    std::function<void(uint64_t from, uint64_t to)> on_skip;
    // With `recover`: called in archive order, between the visits (before
    // the visit of the entry it names), with each Finding. Past damage, or
    // where the count says entries are missing, the bytes past the entry
    // area's end are searched too, and entries found there are visited
    // after a past_end Finding; where no damage was seen and the count
    // agrees they are never read.
    std::function<void(const Finding&)> on_finding;
    // Set (by another thread or a signal handler): the walk ends, as if
    // `visit` had stopped it, at the next entry or search block, and reports
    // no more stretches. Null: never.
    const std::atomic<bool>* cancel = nullptr;
};

class Archive {
  public:
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Opens the archive file at `path` (relative paths as the system resolves
    // them) for reading, of any length up to 4 GiB - 1 bytes; nothing is read
    // yet. Null on failure, with `*status` (if given) cannot_open,
    // read_failed (its length is unknown), too_large or no_memory.
    static std::unique_ptr<Archive> open(const std::string& path, Status* status = nullptr);

    // An archive of the `size` bytes at `data`, which must outlive it and stay
    // unchanged. Null only when memory runs out or `size` passes 4 GiB - 1.
    static std::unique_ptr<Archive> from_memory(const void* data, size_t size);

    // An archive read from `source` (at most 4 GiB - 1 bytes long). Null
    // when `source` is null, too long, or memory runs out.
    static std::unique_ptr<Archive> from_source(std::unique_ptr<Source> source);

    // An archive read once, front to back, from `read` (standard input, a
    // pipe): for one walk, for reading each entry in the walk's order as
    // it is visited, or for one extraction. Holds about 2 MiB of it at a
    // time. With `read_ahead`, `read` is called on a thread of the archive's
    // own, one call at a time, a little ahead of the walk (2 MiB more held),
    // and the archive's destruction waits for a call in progress to return.
    // Null when memory runs out.
    static std::unique_ptr<Archive> from_reader(Reader read, bool read_ahead = false);

    // The archive's length in bytes.
    uint64_t length() const;

    // Calls `visit` with each whole entry in archive order until it returns
    // false. Returns ok when the walk reached the end of the entry area or
    // `visit` stopped it; else the failure that ended it (not_an_archive,
    // damaged, path_not_terminated, read_failed, no_memory), the entries
    // before it visited as usual, and `*ended_at` (if given) set to the offset
    // of the entry where it ended (0 for the header). Reads headers and paths
    // only, a few KiB at a time; memory does not grow with the archive.
    Status for_each_entry(const std::function<bool(const Entry&)>& visit,
                          uint64_t* ended_at = nullptr) const;

    // The same walk, past damage as `options` asks; with `recover` it returns
    // ok when it reached the end of the entry area (or `visit` stopped it),
    // whatever it skipped, and fails only where the archive cannot be read
    // (read_failed, no_memory), has no header (not_an_archive), or holds no
    // entry anywhere while its header cannot be true (not_an_archive, told
    // after the search, with no stretch reported): that is a file of another
    // kind, which such a walk takes in place of probe().
    Status for_each_entry(const std::function<bool(const Entry&)>& visit, uint64_t* ended_at,
                          const WalkOptions& options) const;

    // Whether this is a PRE archive at all, whole or damaged, rather than a
    // file of another kind: not_an_archive when it is shorter than the
    // 12-byte header, or when its header ends the entry area past the
    // archive's end (which a truncated archive does too) and either counts
    // no entry or has a first entry that cannot be read (its fields, path
    // and data do not fit in the archive, or its path field holds no NUL).
    // ok otherwise, for the walk to report any damage; read_failed when the
    // first bytes cannot be read, no_memory. Reads the first 64 KiB (from an
    // archive from_reader makes, up to 1 MiB, which its walk reads again as
    // usual); what cannot be told from them (the end of a longer pipe, a
    // first entry that reaches past them) is taken to be an archive's.
    Status probe() const;

    // Hands `entry`'s content (an entry of this archive) to `sink` in order,
    // in windows of at most 1 MiB: stored bytes as they are, a compressed
    // stream decoded. Returns ok once exactly `entry.size` bytes went out;
    // stream_short when the stream ended before (all it gave went out);
    // read_failed, damaged (the data pass the archive's end), no_memory, or
    // invalid_argument when `sink` returned false. Sets `*crc` (if given) to
    // the CRC-32 of what went out, taken as it passed. An empty `sink` takes
    // nothing: the content is only decoded and its CRC-32 taken, which lets
    // a large entry be decoded in longer pieces. Memory: about 1.3 MiB,
    // whatever the entry's size. May run on several threads at once.
    Status read(const Entry& entry, const Sink& sink, uint32_t* crc = nullptr) const;

    // As read, and checks the content against the entry's CRC-32 as it
    // passes: crc_mismatch (in place of ok) once every byte went out and they
    // do not match.
    Status read_checked(const Entry& entry, const Sink& sink, uint32_t* crc = nullptr) const;

    // Copies up to `size` bytes of `entry`'s content from `offset` into
    // `buffer` and sets `*got` to how many: `size`, or fewer where the entry
    // ends (0 at or past its size). Returns ok; stream_short when its stream
    // ends before the bytes asked for (those before its end are copied and
    // counted in `*got`); read_failed, damaged or no_memory. A stored entry
    // is read straight from the archive. A compressed one is reached through
    // seek points (the ring, the stream's position and the decoder's state,
    // about 4 KiB each) taken about every 256 KiB of output as decoding first
    // passes them, so that a read starts at most about 256 KiB before its
    // offset; decoded stretches are kept in a cache of cache_size() bytes.
    // A read past what is decoded of an entry whose stream is 4 MiB or more
    // has the rest decoded ahead in pieces on the threads set_jobs allows,
    // at most 4 MiB ahead of the reads (one entry at a time in the process;
    // it ends 2 s after reads stop coming), with the same bytes and seek
    // points. Memory: the seek points plus the cache, and about 20 MiB while
    // an entry is decoded ahead, whatever the archive. Safe from several
    // threads at once; not for archives from_reader makes.
    Status read_at(const Entry& entry, uint64_t offset, void* buffer, size_t size,
                   size_t* got) const;

    // The seek points read_at has found in `entry` so far, as bytes that
    // import_seek_points takes back: where each lies in the output and in
    // the stream and the decoder's state there, 28 bytes each and 13 more,
    // then a byte each that says whether its ring follows, the CRC-32 of
    // the segment each such point begins, and the rings (the 4 KiB of
    // content before each point), compressed 64 at a time.
    // Empty when there are none (a stored entry, one read from its start
    // only) or memory runs out.
    std::string export_seek_points(const Entry& entry) const;

    // Gives read_at the seek points that export_seek_points gave for the
    // same entry of the same archive (another Archive of it, another run),
    // so that a read far into the entry decodes from the point before it;
    // also a list without rings, as earlier versions exported it. The
    // segment decoded from a ring that came with its point must have the
    // CRC-32 that came with it before any of its bytes is used; else the
    // ring is rebuilt. A point without a ring has it rebuilt when first
    // needed: from a point one,
    // three or nine segments before, by decoding from there with two rings
    // that differ in every byte (the bytes where both agree owe nothing to
    // the ring), else by decoding on from the nearest point that has one. A
    // point that decoding does not reach exactly is dropped with those after
    // it. Returns ok; invalid_argument (nothing taken) when `data[0, size)`
    // cannot be such a list for `entry`; no_memory. Points read_at found
    // already are kept when they are as many.
    Status import_seek_points(const Entry& entry, const void* data, size_t size);

    // The most threads that read, read_checked and read_at use for large
    // compressed entries (streams of 4 MiB or more), decoded in pieces, the
    // calling threads included and shared by all reads at once: 0 (unless
    // set), one per processor; 1, each read on its calling thread alone.
    // The bytes, CRC-32 and result are the same for every number. Set it
    // before reads begin.
    void set_jobs(int jobs);

    // The most bytes of decoded content read_at keeps; 64 MiB unless set.
    uint64_t cache_size() const;
    void set_cache_size(uint64_t bytes);

    // Hands the bytes of `entry`'s path to `sink` (for paths over
    // kMostHeldPath, which Entry::path does not hold); an empty `sink` takes
    // nothing, the path is only read. Returns ok, read_failed, or
    // invalid_argument when `sink` returned false.
    Status read_path(const Entry& entry, const Sink& sink) const;

    struct Impl;  // the library's own
    const Impl& impl() const { return *impl_; }

  private:
    explicit Archive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix
