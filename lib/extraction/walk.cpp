#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "extraction/archive_impl.h"
#include "format/format.h"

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

    // Offsets are 64-bit so that lying lengths cannot wrap past a check. Every
    // entry starts below end_offset, so below 2^32, and is then checked
    // against the archive's length before anything of it is used.
    Entry entry;
    uint64_t cursor = kArchiveHeaderSize;
    while (cursor < header.end_offset) {
        const uint64_t start = cursor;
        *ended_at = start;
        if (start + kEntryHeaderSize > length)
            return Status::damaged;
        const unsigned char* fields = reader.get(start, kEntryHeaderSize);
        if (!fields)
            return short_read(source, start + kEntryHeaderSize, Status::damaged);
        const EntryHeader h = parse_entry_header(fields);
        const uint64_t name_offset = start + kEntryHeaderSize;
        if (name_offset + h.name_length > length)
            return Status::damaged;
        const Status path = read_path(reader, name_offset, h.name_length, &entry);
        if (path == Status::read_failed)
            return short_read(source, name_offset + h.name_length, Status::damaged);
        if (path != Status::ok)
            return path;
        const uint64_t data_offset = name_offset + h.name_length;
        if (data_offset + data_length(h) > length)
            return Status::damaged;
        entry.size = h.uncompressed_size;
        entry.compressed_size = h.compressed_size;
        entry.crc = h.crc;
        entry.offset = start;
        entry.data_offset = data_offset;
        if (!visit(entry))
            return Status::ok;
        cursor = align_entry(data_offset + data_length(h));
    }
    return Status::ok;
}

}  // namespace

Status walk_entries(const Source& source, const std::function<bool(const Entry&)>& visit,
                    uint64_t* ended_at) {
    uint64_t at = 0;
    std::unique_ptr<HeaderReader> reader(new (std::nothrow) HeaderReader(source));
    const Status status = reader ? walk(source, *reader, visit, &at) : Status::no_memory;
    if (ended_at)
        *ended_at = status == Status::ok ? 0 : at;
    return status;
}

}  // namespace quarnix
