#include <array>

#include "format/format.h"
#include "quarnix/crc32.h"
#include "quarnix/status.h"

namespace quarnix {

namespace {

// Eight tables for taking eight bytes at a time; the first is the bytewise one.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t n = 0; n < 256; ++n)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
    crc = ~crc;
    for (; size >= 8; size -= 8, data += 8) {
        const uint32_t lo = crc ^ load_le32(data), hi = load_le32(data + 4);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][lo >> 8 & 0xFF] ^ kCrc[5][lo >> 16 & 0xFF] ^
              kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xFF] ^ kCrc[2][hi >> 8 & 0xFF] ^
              kCrc[1][hi >> 16 & 0xFF] ^ kCrc[0][hi >> 24];
    }
    for (; size > 0; --size, ++data)
        crc = kCrc[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

const char* status_text(Status status) {
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::cannot_open:
            return "cannot open";
        case Status::not_an_archive:
            return "not a PRE archive";
        case Status::damaged:
            return "damaged archive: an entry runs past its end";
        case Status::path_not_terminated:
            return "damaged archive: a path is not terminated";
        case Status::read_failed:
            return "read failed";
        case Status::too_large:
            return "larger than 4 GiB - 1 bytes";
        case Status::no_memory:
            return "not enough memory";
        case Status::unsafe_path:
            return "unsafe path";
        case Status::cannot_create:
            return "cannot create";
        case Status::write_failed:
            return "write failed";
        case Status::stream_short:
            return "compressed data ended early";
        case Status::changed:
            return "changed while it was read";
        case Status::invalid_argument:
            return "invalid argument";
        case Status::exists:
            return "already exists";
    }
    return "unknown status";
}

}  // namespace quarnix
