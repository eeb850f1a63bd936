// Looking past damage (see recovery.h): the cheap tests come first, so that a
// search over megabytes of damage decodes almost nothing.
#include "reader/recovery.h"

#include <cstring>
#include <new>

#include "quarnix/crc32.h"
#include "quarnix/lzss.h"
#include "reader/archive_impl.h"

namespace quarnix {

namespace {

constexpr size_t kChunk = 256 << 10;
constexpr size_t kWindowOutput = 1 << 20;

// A search reads the archive in blocks of this size; each offset of a block
// but the last kEntryHeaderSize - 1 is tried before the next is read.
constexpr size_t kBlock = 64 << 10;

bool have(std::unique_ptr<unsigned char[]>& buffer, size_t size) {
    if (!buffer)
        buffer.reset(new (std::nothrow) unsigned char[size]);
    return buffer != nullptr;
}

// Where the entry after one found at `at` begins, when its data end at
// `data_end`: past a byte lost or added, entries keep the remainder of `at`.
uint64_t next_for(uint64_t at, uint64_t data_end) {
    return data_end + ((at - data_end) & 3);
}

enum class At { end, sound, unsound };

// What stands at `at`: the end of the entry area (`limit`) or of the
// archive, a header and path that could be true (`*h` then holds the
// header), or neither. Whether the data fit is not asked, so that the answer
// is the same from a pipe, which would have to read them first.
At what_is_at(const Source& source, uint64_t at, uint64_t limit, unsigned char* field,
              EntryHeader* h) {
    if (at >= limit)
        return At::end;
    unsigned char bytes[kEntryHeaderSize];
    if (source.read_at(at, bytes, sizeof bytes) != sizeof bytes)
        return at >= source.length() ? At::end : At::unsound;
    *h = parse_entry_header(bytes);
    if (!plausible_header(*h, at, kMaxArchiveLength))
        return At::unsound;
    if (source.read_at(at + kEntryHeaderSize, field, h->name_length) != h->name_length)
        return At::unsound;
    return plausible_path(field, h->name_length) ? At::sound : At::unsound;
}

// An empty entry's CRC-32 proves nothing: one that is found is taken only
// when the entries after it lead, through at most a few more empty ones, to
// the end or to an entry whose data check out.
bool empty_entry_confirmed(const Source& source, uint64_t at, uint64_t next, uint64_t limit,
                           unsigned char* field, EntryChecker* checker,
                           const std::atomic<bool>* cancel) {
    for (int more = 0; more < 8; ++more) {
        EntryHeader h;
        const At what = what_is_at(source, next, limit, field, &h);
        if (what != At::sound)
            return what == At::end;
        const uint64_t data_offset = next + kEntryHeaderSize + h.name_length;
        if (h.uncompressed_size != 0) {
            Entry entry;
            entry.size = h.uncompressed_size;
            entry.compressed_size = h.compressed_size;
            entry.crc = h.crc;
            entry.data_offset = data_offset;
            return checker->check(source, entry, cancel) == Status::ok;
        }
        next = next_for(at, data_offset);
    }
    return false;
}

}  // namespace

bool plausible_header(const EntryHeader& h, uint64_t at, uint64_t length) {
    // 0 and 1 wrap round to large values and fail with the rest.
    if (h.name_length - 2u > kMostFoundPathField - 2u)
        return false;
    if (h.uncompressed_size == 0 && (h.compressed_size != 0 || h.crc != 0))
        return false;
    if (h.compressed_size != 0) {
        // A flag byte for every eight items; a literal takes one byte, a
        // match two for up to 18 bytes.
        const uint64_t size = h.uncompressed_size, packed = h.compressed_size;
        if (packed > lzss_compress_bound(size) + 16 || size > packed * 9)
            return false;
    }
    return at + kEntryHeaderSize + h.name_length + data_length(h) <= length;
}

bool plausible_path(const unsigned char* field, size_t size) {
    if (size == 0 || field[0] == 0)
        return false;
    // A path of spaces alone is what a length field of 32 gives when damage
    // moved it into a path's place.
    bool spaces = true;
    for (size_t i = 0; i < size; ++i) {
        if (field[i] == 0)
            return !spaces;
        if (field[i] < 0x20 || field[i] == 0x7F)
            return false;
        spaces = spaces && field[i] == ' ';
    }
    return false;
}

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
        std::memset(window, ' ', kLzssHistory);
        size_t pos = kLzssHistory;
        StreamDecoder d;
        start_stream(&d, source, entry, input_.get(), kChunk);
        Fill fill;
        while ((fill = fill_window(&d, window, size, &pos)) == Fill::full) {
            crc = crc32_update(crc, window + kLzssHistory, pos - kLzssHistory);
            pos = lzss_slide_window(window, pos);
            if (cancel && cancel->load())
                return Status::cancelled;
        }
        if (fill == Fill::read_failed)
            return Status::read_failed;
        crc = crc32_update(crc, window + kLzssHistory, pos - kLzssHistory);
        if (d.decoder.produced < entry.size)
            return Status::stream_short;
    }
    return crc == entry.crc ? Status::ok : Status::crc_mismatch;
}

Found find_entry(const Source& source, uint64_t from, uint64_t limit, EntryChecker* checker,
                 const std::atomic<bool>* cancel) {
    Found result;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlock]);
    std::unique_ptr<unsigned char[]> field(new (std::nothrow) unsigned char[kMostFoundPathField]);
    std::unique_ptr<unsigned char[]> next_field(
        new (std::nothrow) unsigned char[kMostFoundPathField]);
    if (!block || !field || !next_field) {
        result.status = Status::no_memory;
        return result;
    }
    const bool sequential = source.sequential();
    for (uint64_t base = from; base < limit;) {
        if (cancel && cancel->load()) {
            result.status = Status::cancelled;
            return result;
        }
        if (sequential)
            source.hold(base);
        const uint64_t length = source.length();
        const uint64_t end = limit < length ? limit : length;
        if (base + kEntryHeaderSize > end)
            break;
        const size_t want = end + kEntryHeaderSize - 1 - base < kBlock
                                ? static_cast<size_t>(end + kEntryHeaderSize - 1 - base)
                                : kBlock;
        const size_t got = source.read_at(base, block.get(), want);
        if (got < want && source.length() >= base + want) {
            result.status = Status::read_failed;
            return result;
        }
        if (got < kEntryHeaderSize)
            break;
        // Offsets whose whole header is in the block; the block's last bytes
        // start the next one.
        const size_t tries = got - kEntryHeaderSize + 1;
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
            // The path is tested in the block where it lies there, which is
            // nearly always: a read for each plausible header would cost more
            // than the search.
            const unsigned char* path = p + kEntryHeaderSize;
            if (i + kEntryHeaderSize + field_size > got) {
                if (source.read_at(at + kEntryHeaderSize, field.get(), field_size) != field_size)
                    continue;  // past the end, or it comes again as damage
                path = field.get();
            }
            if (!plausible_path(path, field_size))
                continue;
            Entry& entry = result.entry;
            const size_t path_size = static_cast<size_t>(
                static_cast<const unsigned char*>(std::memchr(path, 0, field_size)) - path);
            entry.path.assign(reinterpret_cast<const char*>(path), path_size);
            entry.path_length = path_size;
            entry.size = h.uncompressed_size;
            entry.compressed_size = h.compressed_size;
            entry.crc = h.crc;
            entry.offset = at;
            entry.data_offset = at + kEntryHeaderSize + h.name_length;
            const uint64_t next = next_for(at, entry.data_offset + data_length(h));
            if (entry.size == 0) {
                if (empty_entry_confirmed(source, at, next, limit, next_field.get(), checker,
                                          cancel)) {
                    result.found = true;
                    return result;
                }
                continue;
            }
            // Its own CRC-32 confirms it whatever follows: an intact entry
            // before more damage, or before bytes past the entry area's end.
            const Status checked = checker->check(source, entry, cancel);
            if (checked == Status::ok) {
                result.found = true;
                return result;
            }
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
