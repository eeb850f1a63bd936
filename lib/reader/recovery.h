// Looking past damage: which headers could be true, whether an entry's data
// decodes to its size and matches its CRC-32, and the search from one byte to
// the next for the first entry that does. The walk decides when to look;
// this file only answers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "format/format.h"
#include "quarnix/archive.h"
#include "quarnix/status.h"

namespace quarnix {

// The longest path field a found entry may have: real paths are far shorter,
// and the bound makes most bytes fail the first test.
constexpr uint32_t kMostFoundPathField = 64 << 10;

// From a pipe, the most that is kept behind the furthest read, so that an
// entry can be read whole before it is taken, or abandoned.
constexpr uint64_t kMostLookBack = uint64_t{64} << 20;

// True when `h`, the header of an entry at `at` in an archive of `length`
// bytes, could have been written by a packer: a path field of 2 to
// kMostFoundPathField bytes, data inside the archive, an empty entry stored
// with the CRC-32 of nothing (0), a compressed size that LZSS can give for
// the size. Reads nothing else; a few instructions.
bool plausible_header(const EntryHeader& h, uint64_t at, uint64_t length);

// True when the path field `field[0, size)` holds a path of at least one byte,
// not of spaces alone, and no control byte before its NUL.
bool plausible_path(const unsigned char* field, size_t size);

// Decodes or copies entries' data to check them, with buffers had at the
// first use (about 1.3 MiB) and kept for the next.
class EntryChecker {
  public:
    // Reads `entry`'s data from `source` (it must lie inside it) and returns
    // ok when it gives exactly entry.size bytes whose CRC-32 is entry.crc;
    // crc_mismatch, stream_short, read_failed, no_memory, or cancelled once
    // `*cancel` is seen set (between chunks).
    Status check(const Source& source, const Entry& entry,
                 const std::atomic<bool>* cancel = nullptr);

  private:
    std::unique_ptr<unsigned char[]> input_;
    std::unique_ptr<unsigned char[]> window_;
};

// What a search found.
struct Found {
    Status status = Status::ok;  // ok, or read_failed / no_memory that ended it
    bool found = false;
    Entry entry;  // when found: the entry, checked whole
};

// Looks for the first entry that begins in [from, limit), at any byte
// offset, whose header and path are plausible and whose data checks out
// (through `checker`); status cancelled once `*cancel` is seen set. On a sequential source the
// bytes from the offset being tried on are held; an entry there larger than kMostLookBack is not
// taken.
Found find_entry(const Source& source, uint64_t from, uint64_t limit, EntryChecker* checker,
                 const std::atomic<bool>* cancel = nullptr);

}  // namespace quarnix
