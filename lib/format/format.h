// The PRE format, written down once for the reader and the writer.
//
// All numbers are unsigned 32-bit little-endian; offsets count from the
// archive's first byte.
//   header, 12 bytes: end_offset (an entry is read only if it begins below
//   it), 4 unused bytes, entry_count (only tested for 0).
//   entries from offset 12, each: uncompressed_size, compressed_size (0 for a
//   stored entry), name_length, crc; then the path field of name_length bytes
//   holding a NUL-terminated path; then the data (compressed_size bytes of
//   LZSS stream, or uncompressed_size bytes verbatim); then pad bytes up to
//   the next multiple of 4, counted from the archive's start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnix {

constexpr size_t kArchiveHeaderSize = 12;
constexpr size_t kEntryHeaderSize = 16;
// The format's offsets are 32-bit: no archive is longer.
constexpr uint64_t kMaxArchiveLength = 0xFFFFFFFFu;

// The value of the four bytes at `p`, little-endian.
inline uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Writes `v` to the four bytes at `p`, little-endian.
inline void store_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct ArchiveHeader {
    uint32_t end_offset;
    uint32_t entry_count;
};

// The header from its 12 bytes at `p`.
inline ArchiveHeader parse_archive_header(const unsigned char* p) {
    return {load_le32(p), load_le32(p + 8)};
}

// Writes `header` to 12 bytes at `p`; the unused bytes are 0.
inline void put_archive_header(unsigned char* p, const ArchiveHeader& header) {
    store_le32(p, header.end_offset);
    store_le32(p + 4, 0);
    store_le32(p + 8, header.entry_count);
}

struct EntryHeader {
    uint32_t uncompressed_size;
    uint32_t compressed_size;  // 0: stored
    uint32_t name_length;
    uint32_t crc;
};

// The entry header from its 16 bytes at `p`.
inline EntryHeader parse_entry_header(const unsigned char* p) {
    return {load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)};
}

// Writes `header` to 16 bytes at `p`.
inline void put_entry_header(unsigned char* p, const EntryHeader& header) {
    store_le32(p, header.uncompressed_size);
    store_le32(p + 4, header.compressed_size);
    store_le32(p + 8, header.name_length);
    store_le32(p + 12, header.crc);
}

// The bytes of an entry's data: its stream, or its content when stored.
inline uint32_t data_length(const EntryHeader& header) {
    return header.compressed_size != 0 ? header.compressed_size : header.uncompressed_size;
}

// Where the next entry begins after data that end at `data_end`.
constexpr uint64_t align_entry(uint64_t data_end) {
    return (data_end + 3) & ~uint64_t{3};
}

// Where the entry after one that begins at `offset`, with a path field of
// `name_length` bytes and `data_size` bytes of data, begins. 64-bit, so that
// no sizes wrap.
constexpr uint64_t next_entry(uint64_t offset, uint64_t name_length, uint64_t data_size) {
    return align_entry(offset + kEntryHeaderSize + name_length + data_size);
}

}  // namespace quarnix
