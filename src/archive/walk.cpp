#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "archive.h"
#include "extraction.h"

namespace {

uint32_t read_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Longer paths are not held: they are listed straight from the archive, and
// no file is made for them.
constexpr size_t kMostHeldPath = 1 << 20;

// The walk's view of the archive: headers and paths are read through one
// buffer that reads ahead, so that an archive of small entries costs one read
// for many of them.
class Reader {
  public:
    explicit Reader(const ByteSource& source) : source_(source) {}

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
    const ByteSource& source_;
    uint64_t base_ = 0;
    size_t have_ = 0;
    unsigned char buffer_[kSize];
};

std::string past_end(uint64_t entry_offset) {
    char line[96];
    std::snprintf(line, sizeof line,
                  "\tDamaged archive: the entry at offset %u runs past the end of the file!\n",
                  static_cast<unsigned>(entry_offset));
    return line;
}

const char kCouldNotRead[] = "\tCould not read this file!\n";

// Finds the path's NUL in the field [offset, offset + length): sets `*path`
// to the path when it is short enough to hold, and `*path_length` to its
// length. Returns the walk's message when the field cannot be read or holds
// no NUL, empty otherwise.
std::string read_path(Reader& reader, uint64_t start, uint64_t offset, uint32_t length,
                      std::string* path, uint64_t* path_length) {
    path->clear();
    uint64_t at = 0;
    while (at < length) {
        const uint64_t left = length - at;
        const size_t size = left < Reader::kSize ? static_cast<size_t>(left) : Reader::kSize;
        const unsigned char* bytes = reader.get(offset + at, size);
        if (!bytes)
            return kCouldNotRead;
        const void* nul = std::memchr(bytes, 0, size);
        const size_t used =
            nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - bytes) : size;
        // Once a path is too long to hold, none of it is kept.
        if (path->size() == at && at + used <= kMostHeldPath)
            path->append(reinterpret_cast<const char*>(bytes), used);
        at += used;
        if (nul) {
            *path_length = at;
            return "";
        }
    }
    char line[96];
    std::snprintf(line, sizeof line,
                  "\tDamaged archive: the path of the entry at offset %u is not terminated!\n",
                  static_cast<unsigned>(start));
    return line;
}

// Lists a path too long to hold straight from the archive. Returns false when
// it cannot be read again.
bool print_long_path(Extraction* ex, Reader& reader, uint64_t offset, uint64_t length) {
    extraction_print(ex, "\t-File: ");
    for (uint64_t at = 0; at < length;) {
        const uint64_t left = length - at;
        const size_t size = left < Reader::kSize ? static_cast<size_t>(left) : Reader::kSize;
        const unsigned char* bytes = reader.get(offset + at, size);
        if (!bytes)
            return false;
        extraction_print(ex, std::string(reinterpret_cast<const char*>(bytes), size));
        at += size;
    }
    return true;
}

// The walk proper; returns the line it ends with, if any.
std::string walk(Extraction* ex, const ByteSource& source, Reader& reader) {
    const uint64_t length = source.length();
    if (length < 12)
        return "\tNot a PRE archive: the file is shorter than its 12-byte header!\n";
    const unsigned char* header = reader.get(0, 12);
    if (!header)
        return kCouldNotRead;
    const uint32_t end_offset = read_le32(header);
    const uint32_t entry_count = read_le32(header + 8);
    if (entry_count == 0)
        return "";

    // Offsets are 64-bit so that lying lengths cannot wrap past a check. Every
    // entry starts below end_offset, so below 2^32, and is then checked
    // against the archive's length before anything of it is used.
    _PRE entry;
    std::string path;
    uint64_t cursor = 12;
    while (cursor < end_offset) {
        const uint64_t start = cursor;
        if (start + 16 > length)
            return past_end(start);
        const unsigned char* fields = reader.get(start, 16);
        if (!fields)
            return kCouldNotRead;
        entry.uncompressed_size = read_le32(fields);
        entry.compressed_size = read_le32(fields + 4);
        entry.name_length = read_le32(fields + 8);
        entry.crc = read_le32(fields + 12);

        const uint64_t name_offset = start + 16;
        if (name_offset + entry.name_length > length)
            return past_end(start);
        uint64_t path_length = 0;
        const std::string failure =
            read_path(reader, start, name_offset, entry.name_length, &path, &path_length);
        if (!failure.empty())
            return failure;
        const uint64_t data_offset = name_offset + entry.name_length;
        const uint32_t data_length =
            entry.compressed_size != 0 ? entry.compressed_size : entry.uncompressed_size;
        if (data_offset + data_length > length)
            return past_end(start);

        char crc_line[32];
        std::snprintf(crc_line, sizeof crc_line, "\t\t-CRC: 0x%08" PRIX32 "\n", entry.crc);
        std::string lines;
        if (path_length <= kMostHeldPath) {
            entry.name = &path[0];
            lines = "\t-File: " + path + "\n" + crc_line;
        } else {
            entry.name = nullptr;
            if (!print_long_path(ex, reader, name_offset, path_length))
                return kCouldNotRead;
            lines = std::string("\n") + crc_line;
        }
        if (!extract_entry(ex, &entry, data_offset, std::move(lines)))
            return "";

        cursor = (data_offset + data_length + 3) & ~uint64_t{3};
    }
    return "";
}

}  // namespace

void walk_archive(const ByteSource& source, int jobs) {
    std::unique_ptr<Reader> reader(new (std::nothrow) Reader(source));
    Extraction* ex = reader ? extraction_begin(source, jobs) : nullptr;
    if (!ex) {
        std::printf("\t\t-Not enough memory to decode this file!\n");
        return;
    }
    const std::string last = walk(ex, source, *reader);
    if (!last.empty())
        extraction_print(ex, last);
    extraction_end(ex);
}
