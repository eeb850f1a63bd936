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

// The CRC's register after n zero bits is a linear map of the register
// before; kZeros[k] is the map (as 32 columns) for 2^k zero bytes.
using CrcMap = std::array<uint32_t, 32>;

constexpr uint32_t apply(const CrcMap& map, uint32_t vector) {
    uint32_t sum = 0;
    for (size_t i = 0; vector != 0; ++i, vector >>= 1) {
        if (vector & 1)
            sum ^= map[i];
    }
    return sum;
}

constexpr CrcMap square(const CrcMap& map) {
    CrcMap result{};
    for (size_t i = 0; i < 32; ++i)
        result[i] = apply(map, map[i]);
    return result;
}

constexpr std::array<CrcMap, 40> make_zero_maps() {
    CrcMap one_bit{};  // one zero bit
    one_bit[0] = 0xEDB88320u;
    for (size_t i = 1; i < 32; ++i)
        one_bit[i] = uint32_t{1} << (i - 1);
    std::array<CrcMap, 40> maps{};
    maps[0] = square(square(square(one_bit)));  // eight bits
    for (size_t k = 1; k < maps.size(); ++k)
        maps[k] = square(maps[k - 1]);
    return maps;
}

constexpr std::array<CrcMap, 40> kZeros = make_zero_maps();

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

uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t size2) {
    for (size_t k = 0; size2 != 0 && k < kZeros.size(); ++k, size2 >>= 1) {
        if (size2 & 1)
            crc1 = apply(kZeros[k], crc1);
    }
    return crc1 ^ crc2;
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
        case Status::not_found:
            return "not found in archive";
    }
    return "unknown status";
}

}  // namespace quarnix
