#include <cinttypes>
#include <cstring>

#include "archive.h"

namespace {

uint32_t read_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void report_past_end(uint64_t entry_offset) {
    std::printf("\tDamaged archive: the entry at offset %u runs past the end of the file!\n",
                static_cast<unsigned>(entry_offset));
}

}  // namespace

void walk_archive(unsigned char* image, uint32_t length) {
    if (length < 12) {
        std::printf("\tNot a PRE archive: the file is shorter than its 12-byte header!\n");
        return;
    }
    const uint32_t end_offset = read_le32(image);
    const uint32_t entry_count = read_le32(image + 8);
    if (entry_count == 0)
        return;

    // Offsets are 64-bit so that lying lengths cannot wrap past a check. Every
    // entry starts below end_offset, so below 2^32, and is then checked
    // against the image before anything of it is used.
    _PRE entry;
    uint64_t cursor = 12;
    while (cursor < end_offset) {
        const uint64_t start = cursor;
        if (start + 16 > length)
            return report_past_end(start);
        entry.uncompressed_size = read_le32(image + start);
        entry.compressed_size = read_le32(image + start + 4);
        entry.name_length = read_le32(image + start + 8);
        entry.crc = read_le32(image + start + 12);

        const uint64_t name_offset = start + 16;
        if (name_offset + entry.name_length > length)
            return report_past_end(start);
        if (!std::memchr(image + name_offset, 0, entry.name_length)) {
            std::printf(
                "\tDamaged archive: the path of the entry at offset %u is not terminated!\n",
                static_cast<unsigned>(start));
            return;
        }
        const uint64_t data_offset = name_offset + entry.name_length;
        const uint32_t data_length =
            entry.compressed_size != 0 ? entry.compressed_size : entry.uncompressed_size;
        if (data_offset + data_length > length)
            return report_past_end(start);

        entry.name = reinterpret_cast<char*>(image + name_offset);
        std::printf("\t-File: %s\n", entry.name);
        std::printf("\t\t-CRC: 0x%08" PRIX32 "\n", entry.crc);
        extract_entry(&entry, image + data_offset);

        cursor = (data_offset + data_length + 3) & ~uint64_t{3};
    }
}
