#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "format/format.h"
#include "reader/archive_impl.h"
#include "reader/recovery.h"

namespace quarnix {

namespace {

// The walk's view of the archive: headers and paths are read through one
// buffer that reads ahead, so that an archive of small entries costs one read
// for many of them.
class HeaderReader {
  public:
    explicit HeaderReader(const Source& source) : source_(source) {}

    // Bytes [offset, offset + size) of the source (size at most kSize), or
    // null when the read comes short.
    const unsigned char* get(uint64_t offset, size_t size) {
        if (offset >= base_ && offset + size <= base_ + have_)
            return buffer_ + (offset - base_);
        // A header usually lies past the data before it, so little is read
        // ahead: more would mostly be data that a worker reads anyway.
        const uint64_t left = source_.length() - offset;
        const size_t ahead = size > kAhead ? size : kAhead;
        const size_t want = left < ahead ? static_cast<size_t>(left) : ahead;
        base_ = offset;
        have_ = want < size ? 0 : source_.read_at(offset, buffer_, want);
        if (have_ < size) {
            have_ = 0;
            return nullptr;
        }
        return buffer_;
    }

    static constexpr size_t kSize = 64 << 10;
    static constexpr size_t kAhead = 4 << 10;

  private:
    const Source& source_;
    uint64_t base_ = 0;
    size_t have_ = 0;
    unsigned char buffer_[kSize];
};

// Finds the path's NUL in the field [offset, offset + length) and sets
// `entry->path` (when it is short enough to hold) and `entry->path_length`.
Status read_path(HeaderReader& reader, uint64_t offset, uint32_t length, Entry* entry) {
    std::string& path = entry->path;
    path.clear();
    uint64_t at = 0;
    while (at < length) {
        const uint64_t left = length - at;
        const size_t size =
            left < HeaderReader::kSize ? static_cast<size_t>(left) : HeaderReader::kSize;
        const unsigned char* bytes = reader.get(offset + at, size);
        if (!bytes)
            return Status::read_failed;
        const void* nul = std::memchr(bytes, 0, size);
        const size_t used =
            nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - bytes) : size;
        // Once a path is too long to hold, none of it is kept.
        if (path.size() == at && at + used <= kMostHeldPath)
            path.append(reinterpret_cast<const char*>(bytes), used);
        else
            path.clear();
        at += used;
        if (nul) {
            entry->path_length = at;
            return Status::ok;
        }
    }
    return Status::path_not_terminated;
}

// What a read that came short at [offset, end) means: damage where it passes
// the end of the archive (a stream's end is known only once it is met),
// a failed read otherwise.
Status short_read(const Source& source, uint64_t end, Status past_end) {
    return end > source.length() ? past_end : Status::read_failed;
}

// Reads the entry that begins at `start`: ok with `*entry` and `*h` filled
// when its header, its whole path field (with its NUL) and its data lie
// inside the archive; damaged, path_not_terminated or read_failed otherwise.
Status read_entry(const Source& source, HeaderReader& reader, uint64_t start, Entry* entry,
                  EntryHeader* h) {
    // Offsets are 64-bit so that lying lengths cannot wrap past a check.
    const uint64_t length = source.length();
    if (start + kEntryHeaderSize > length)
        return Status::damaged;
    const unsigned char* fields = reader.get(start, kEntryHeaderSize);
    if (!fields)
        return short_read(source, start + kEntryHeaderSize, Status::damaged);
    *h = parse_entry_header(fields);
    const uint64_t name_offset = start + kEntryHeaderSize;
    if (name_offset + h->name_length > length)
        return Status::damaged;
    const Status path = read_path(reader, name_offset, h->name_length, entry);
    if (path == Status::read_failed)
        return short_read(source, name_offset + h->name_length, Status::damaged);
    if (path != Status::ok)
        return path;
    const uint64_t data_offset = name_offset + h->name_length;
    const uint64_t end = data_offset + data_length(*h);
    if (end > length)
        return Status::damaged;
    // From a pipe the end is known only once it is met: an entry that fits
    // in what is held back is read to its last byte first, so that one that
    // runs past the end is damage here, as it is in a file.
    // A longer one is read as far as the look-back allows: where the stream
    // ends before that, its end is known too.
    if (source.sequential()) {
        source.hold(start);
        const bool held = end - start <= kMostLookBack;
        const uint64_t probe = held ? end : start + kMostLookBack;
        unsigned char last;
        if (probe > data_offset && source.read_at(probe - 1, &last, 1) != 1)
            return short_read(source, end, Status::damaged);
        if (!held)
            source.hold(UINT64_MAX);
    }
    entry->size = h->uncompressed_size;
    entry->compressed_size = h->compressed_size;
    entry->crc = h->crc;
    entry->offset = start;
    entry->data_offset = data_offset;
    return Status::ok;
}

Status walk(const Source& source, HeaderReader& reader,
            const std::function<bool(const Entry&)>& visit, uint64_t* ended_at) {
    *ended_at = 0;
    const uint64_t length = source.length();
    if (length < kArchiveHeaderSize)
        return Status::not_an_archive;
    const unsigned char* bytes = reader.get(0, kArchiveHeaderSize);
    if (!bytes)
        return short_read(source, kArchiveHeaderSize, Status::not_an_archive);
    const ArchiveHeader header = parse_archive_header(bytes);
    if (header.entry_count == 0)
        return Status::ok;

    // Every entry starts below end_offset, so below 2^32, and is then checked
    // against the archive's length before anything of it is used.
    Entry entry;
    EntryHeader h;
    uint64_t cursor = kArchiveHeaderSize;
    while (cursor < header.end_offset) {
        *ended_at = cursor;
        const Status status = read_entry(source, reader, cursor, &entry, &h);
        if (status != Status::ok)
            return status;
        if (!visit(entry))
            return Status::ok;
        cursor = align_entry(entry.data_offset + data_length(h));
    }
    return Status::ok;
}

// True when what follows an entry that begins at `start` and whose successor
// would begin at `next` is the end of the entry area (`area_end`) or a header
// and path that could be true: then the entry is taken as it stands, and its
// own check is its reader's. From a pipe an entry too long to hold is taken
// without looking past it. `to_archive_end`: the area ends with the archive,
// whose end a pipe knows only once it has met it.
bool sound_after(const Source& source, HeaderReader& reader, uint64_t start, uint64_t next,
                 uint64_t area_end, bool to_archive_end) {
    if (next >= area_end)
        return true;
    if (source.sequential() && next - start > kMostLookBack)
        return true;
    const unsigned char* fields = reader.get(next, kEntryHeaderSize);
    if (!fields)
        return to_archive_end && next >= source.length();
    const EntryHeader h = parse_entry_header(fields);
    // Whether its data fit is not asked: a pipe would know only once it had
    // read them, and the answer must be the same from a pipe as from a file.
    if (!plausible_header(h, next, kMaxArchiveLength))
        return false;
    const unsigned char* field = reader.get(next + kEntryHeaderSize, h.name_length);
    return field && plausible_path(field, h.name_length);
}

// The walk that looks past damage: an entry is taken as it stands when its
// header could be true and so could what follows it; else only when its data
// check out. Where no entry can be read, the next one is looked for from the
// next byte on, and the stretch in between is reported.
Status recovering_walk(const Source& source, HeaderReader& reader,
                       const std::function<bool(const Entry&)>& visit, const WalkOptions& options,
                       uint64_t* ended_at) {
    *ended_at = 0;
    if (source.length() < kArchiveHeaderSize)
        return Status::not_an_archive;
    const unsigned char* bytes = reader.get(0, kArchiveHeaderSize);
    if (!bytes)
        return short_read(source, kArchiveHeaderSize, Status::not_an_archive);
    const ArchiveHeader header = parse_archive_header(bytes);
    // A header whose entries end before they begin, or that counts none
    // while it has some, is damage: the whole file is looked through.
    const bool header_ok = header.end_offset >= kArchiveHeaderSize &&
                           (header.entry_count != 0 || header.end_offset == kArchiveHeaderSize);
    if (header_ok && header.entry_count == 0)
        return Status::ok;
    constexpr uint64_t kNone = UINT64_MAX;
    EntryChecker checker;
    Entry entry;
    EntryHeader h;
    uint64_t cursor = kArchiveHeaderSize;
    uint64_t damage = header_ok ? kNone : 0;  // where the stretch being skipped began
    // Entries were aligned to multiples of 4; past a byte lost or added they
    // stand at another remainder, which the last entry found tells.
    uint64_t phase = 0;
    bool skipped = false;
    auto next_after = [&phase](uint64_t data_end) { return data_end + ((phase - data_end) & 3); };
    for (;;) {
        // From a pipe the length is exact once the search has met the end.
        const uint64_t area_end = header_ok ? header.end_offset : source.length();
        if (cursor >= area_end)
            break;
        if (damage == kNone) {
            *ended_at = cursor;
            const Status status = read_entry(source, reader, cursor, &entry, &h);
            if (status == Status::read_failed)
                return status;
            if (status == Status::ok) {
                const uint64_t next = next_after(entry.data_offset + data_length(h));
                // From a pipe an entry too long to hold back cannot be
                // checked and given up: it is taken where it could be true.
                const bool too_long = source.sequential() && next - cursor > kMostLookBack;
                const bool plausible = plausible_header(h, cursor, source.length());
                bool take = plausible && (too_long || sound_after(source, reader, cursor, next,
                                                                  area_end, !header_ok));
                if (!take && !too_long) {
                    const Status checked = checker.check(source, entry, options.cancel);
                    if (checked == Status::no_memory)
                        return checked;
                    if (checked == Status::cancelled)
                        return Status::ok;
                    take = checked == Status::ok;
                }
                if (take) {
                    if (!visit(entry))
                        return Status::ok;
                    cursor = next;
                    continue;
                }
            }
            damage = cursor;
        }
        const Found found = find_entry(source, damage == cursor ? cursor + 1 : cursor, area_end,
                                       &checker, options.cancel);
        // A stop can end a pipe's stream as damage would: nothing is named.
        if (found.status == Status::cancelled || (options.cancel && options.cancel->load()))
            return Status::ok;
        if (found.status != Status::ok) {
            *ended_at = cursor;
            return found.status;
        }
        const uint64_t stop = found.found ? found.entry.offset
                              : header_ok ? area_end
                                          : source.length();
        // Past bytes lost earlier, the entry area ends beyond the archive by
        // as many: a stretch with no bytes in it after a reported one is that.
        const bool only_lost_bytes = skipped && damage >= source.length();
        if (options.on_skip && !only_lost_bytes)
            options.on_skip(damage, stop);
        skipped = true;
        damage = kNone;
        if (!found.found)
            break;
        if (!visit(found.entry))
            return Status::ok;
        const Entry& e = found.entry;
        phase = e.offset & 3;
        cursor = next_after(e.data_offset + (e.compressed_size != 0 ? e.compressed_size : e.size));
    }
    return Status::ok;
}

}  // namespace

Status walk_entries(const Source& source, const std::function<bool(const Entry&)>& visit,
                    uint64_t* ended_at, const WalkOptions* options) {
    uint64_t at = 0;
    std::unique_ptr<HeaderReader> reader(new (std::nothrow) HeaderReader(source));
    Status status = Status::no_memory;
    if (reader) {
        status = options && options->recover
                     ? recovering_walk(source, *reader, visit, *options, &at)
                     : walk(source, *reader, visit, &at);
    }
    if (ended_at)
        *ended_at = status == Status::ok ? 0 : at;
    return status;
}

}  // namespace quarnix
