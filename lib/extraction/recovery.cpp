// Looking past damage (see recovery.h): the cheap tests come first, so that a
// search over megabytes of damage decodes almost nothing.
#include "extraction/recovery.h"

#include <cstring>
#include <new>

#include "extraction/archive_impl.h"
#include "quarnix/crc32.h"
#include "quarnix/lzss.h"

namespace quarnix {

namespace {

// Stored data is read, and a stream's input buffered, kChunk bytes at a time; decoded output is
// taken 1 MiB at a time. Memory use thus does not grow with the sizes a header claims.
constexpr size_t kChunk = 256 << 10;
constexpr size_t kWindowOutput = 1 << 20;

// A search reads the archive in blocks of this size; each offset of a block
// but the last kEntryHeaderSize - 1 is tried before the next is read.
constexpr size_t kBlock = 64 << 10;

// Allocates on the first call and keeps the buffer for later checks, so that candidates do not
// each cost an allocation. `size` counts only on that first call: a given buffer must be asked for
// with the same size every time.
bool have(std::unique_ptr<unsigned char[]>& buffer, size_t size) {
    if (!buffer)
        buffer.reset(new (std::nothrow) unsigned char[size]);
    return buffer != nullptr;
}

}  // namespace

bool plausible_header(const EntryHeader& h, uint64_t at, uint64_t length) {
    // 0 and 1 wrap round to large values and fail with the rest.
    if (h.name_length - 2u > kMostFoundPathField - 2u)
        return false;
    // The CRC-32 of no bytes is 0, and an empty entry needs no stream.
    if (h.uncompressed_size == 0 && (h.compressed_size != 0 || h.crc != 0))
        return false;
    if (h.compressed_size != 0) {
        // A flag byte for every eight items; a literal takes one byte, a
        // match two for up to 18 bytes.
        const uint64_t size = h.uncompressed_size, packed = h.compressed_size;
        // Eight matches with their flag byte take 17 bytes and give at most 144, less than 9 for
        // each packed byte: 100 packed bytes pass with a size of up to 900. The product is 64-bit,
        // so it cannot wrap.
        if (packed > lzss_compress_bound(size) + 16 || size > packed * 9)
            return false;
    }
    return at + kEntryHeaderSize + h.name_length + data_length(h) <= length;
}

// True only once a NUL has been met, which find_entry relies on when it measures the path. Bytes
// from 0x80 up pass, so UTF-8 names do too; what follows the NUL is not looked at.
bool plausible_path(const unsigned char* field, size_t size) {
    if (size == 0 || field[0] == 0)
        return false;
    for (size_t i = 0; i < size; ++i) {
        if (field[i] == 0)
            return true;
        if (field[i] < 0x20 || field[i] == 0x7F)
            return false;
    }
    return false;
}

// Gives ok only when the whole content has been read or decoded and its CRC-32 equals the entry's;
// the content itself is not kept. `cancel` may be null.
Status EntryChecker::check(const Source& source, const Entry& entry,
                           const std::atomic<bool>* cancel) {
    if (!have(input_, kChunk) || !have(window_, kLzssHistory + kWindowOutput))
        return Status::no_memory;
    uint32_t crc = 0;
    if (entry.compressed_size == 0) {
        for (uint64_t done = 0; done < entry.size;) {
            const size_t want =
                entry.size - done < kChunk ? static_cast<size_t>(entry.size - done) : kChunk;
            if (source.read_at(entry.data_offset + done, input_.get(), want) != want)
                return Status::read_failed;
            crc = crc32_update(crc, input_.get(), want);
            done += want;
            if (cancel && cancel->load())
                return Status::cancelled;
        }
    } else {
        unsigned char* window = window_.get();
        const size_t size = kLzssHistory + kWindowOutput;
        // A match early in the stream may reach back before the first output byte, and must find
        // spaces there.
        std::memset(window, ' ', kLzssHistory);
        size_t pos = kLzssHistory;
        StreamDecoder d;
        start_stream(&d, source, entry, input_.get(), kChunk);
        Fill fill;
        // Output begins at kLzssHistory in each round, so the CRC is taken before the slide reuses
        // that space.
        while ((fill = fill_window(&d, window, size, &pos)) == Fill::full) {
            crc = crc32_update(crc, window + kLzssHistory, pos - kLzssHistory);
            pos = lzss_slide_window(window, pos);
            if (cancel && cancel->load())
                return Status::cancelled;
        }
        if (fill == Fill::read_failed)
            return Status::read_failed;
        // The last window is only partly filled, so its bytes are still to be counted.
        crc = crc32_update(crc, window + kLzssHistory, pos - kLzssHistory);
        if (d.decoder.produced < entry.size)
            return Status::stream_short;
    }
    return crc == entry.crc ? Status::ok : Status::crc_mismatch;
}

// Returns the first candidate below `limit` whose data matches its CRC. When `found` is false,
// `entry` may still hold the fields of a rejected candidate; a status of ok then means that the
// search simply ended.
Found find_entry(const Source& source, uint64_t from, uint64_t limit, EntryChecker* checker,
                 const std::atomic<bool>* cancel) {
    Found result;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlock]);
    std::unique_ptr<unsigned char[]> field(new (std::nothrow) unsigned char[kMostFoundPathField]);
    if (!block || !field) {
        result.status = Status::no_memory;
        return result;
    }
    const bool sequential = source.sequential();
    for (uint64_t base = from; base < limit;) {
        if (cancel && cancel->load()) {
            result.status = Status::cancelled;
            return result;
        }
        // The search never goes back before `base`, so earlier bytes need not be held.
        if (sequential)
            source.hold(base);
        const uint64_t length = source.length();
        const uint64_t end = limit < length ? limit : length;
        if (base + kEntryHeaderSize > end)
            break;
        // The 15 extra bytes let a header begin at the last offset before `end`: with base 0 and
        // end 1000, 1015 bytes give 1000 tries. A full block gives 65521, and the next begins
        // there.
        const size_t want = end + kEntryHeaderSize - 1 - base < kBlock
                                ? static_cast<size_t>(end + kEntryHeaderSize - 1 - base)
                                : kBlock;
        const size_t got = source.read_at(base, block.get(), want);
        // The length is asked again because a read may have met the end: only bytes that the
        // source still claims to have make this a failure.
        if (got < want && source.length() >= base + want) {
            result.status = Status::read_failed;
            return result;
        }
        if (got < kEntryHeaderSize)
            break;
        // Offsets whose whole header is in the block; the block's last bytes
        // start the next one.
        const size_t tries = got - kEntryHeaderSize + 1;
        // Offsets that are not multiples of 4 are tried too, so an entry is found even where lost
        // bytes have shifted it.
        for (size_t i = 0; i < tries && base + i < limit; ++i) {
            const unsigned char* p = block.get() + i;
            // The path field's length first: it fails for nearly every byte.
            if (load_le32(p + 8) - 2u > kMostFoundPathField - 2u)
                continue;
            const uint64_t at = base + i;
            const EntryHeader h = parse_entry_header(p);
            if (!plausible_header(h, at, source.length()))
                continue;
            const uint64_t extent = kEntryHeaderSize + uint64_t{h.name_length} + data_length(h);
            if (sequential && extent > kMostLookBack)
                continue;  // could not be given up without losing what follows
            const size_t field_size = h.name_length;
            if (source.read_at(at + kEntryHeaderSize, field.get(), field_size) != field_size)
                continue;  // past the end, or it comes again as damage
            if (!plausible_path(field.get(), field_size))
                continue;
            Entry& entry = result.entry;
            const size_t path_size = static_cast<size_t>(
                static_cast<const unsigned char*>(std::memchr(field.get(), 0, field_size)) -
                field.get());
            entry.path.assign(reinterpret_cast<const char*>(field.get()), path_size);
            entry.path_length = path_size;
            entry.size = h.uncompressed_size;
            entry.compressed_size = h.compressed_size;
            entry.crc = h.crc;
            entry.offset = at;
            // Data follows the whole field, not the NUL: an entry at 100 with an 8-byte field has
            // its data at 124, however short the path.
            entry.data_offset = at + kEntryHeaderSize + h.name_length;
            const Status checked = checker->check(source, entry, cancel);
            if (checked == Status::ok) {
                result.found = true;
                return result;
            }
            // Other failures reject only this candidate, and the search goes on at the next
            // offset, inside the data it claimed.
            if (checked == Status::no_memory || checked == Status::cancelled) {
                result.status = checked;
                return result;
            }
        }
        base += tries;
    }
    return result;
}

}  // namespace quarnix
