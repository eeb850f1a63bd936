// CRC-32 (the IEEE polynomial, reflected), as every entry carries it: by
// carry-less multiplication where the processor has it, sixteen bytes at a
// time through tables otherwise, and joined from the CRCs of two pieces.
#include "quarnix/crc32.h"

#include <array>

#include "format/format.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QUARNIX_CRC_CLMUL 1
#include <immintrin.h>
#endif

namespace quarnix {

namespace {

// Sixteen tables: t[k][n] is the register after byte n and k zero bytes, so
// that sixteen bytes are taken at once; t[0] is the bytewise table.
using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < t.size(); ++k)
        for (uint32_t n = 0; n < 256; ++n)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();

// The register (inverted) over `size` bytes, through the tables.
uint32_t crc32_tables(uint32_t reg, const unsigned char* data, size_t size) {
    for (; size >= 16; size -= 16, data += 16) {
        const uint32_t a = reg ^ load_le32(data), b = load_le32(data + 4), c = load_le32(data + 8),
                       d = load_le32(data + 12);
        reg = kCrc[15][a & 0xFF] ^ kCrc[14][a >> 8 & 0xFF] ^ kCrc[13][a >> 16 & 0xFF] ^
              kCrc[12][a >> 24] ^ kCrc[11][b & 0xFF] ^ kCrc[10][b >> 8 & 0xFF] ^
              kCrc[9][b >> 16 & 0xFF] ^ kCrc[8][b >> 24] ^ kCrc[7][c & 0xFF] ^
              kCrc[6][c >> 8 & 0xFF] ^ kCrc[5][c >> 16 & 0xFF] ^ kCrc[4][c >> 24] ^
              kCrc[3][d & 0xFF] ^ kCrc[2][d >> 8 & 0xFF] ^ kCrc[1][d >> 16 & 0xFF] ^
              kCrc[0][d >> 24];
    }
    for (; size > 0; --size, ++data)
        reg = kCrc[0][(reg ^ *data) & 0xFF] ^ (reg >> 8);
    return reg;
}

#if QUARNIX_CRC_CLMUL

// Folding constants of the reflected polynomial: x^k mod P for the distances
// that four lanes, one lane and the last 64 bits fold over, then P and its
// Barrett quotient for the reduction to 32 bits.
constexpr uint64_t kFold4Lo = 0x154442bd4, kFold4Hi = 0x1c6e41596;
constexpr uint64_t kFold1Lo = 0x1751997d0, kFold1Hi = 0x0ccaa009e;
constexpr uint64_t kFold64 = 0x163cd6124;
constexpr uint64_t kPoly = 0x1db710641, kBarrett = 0x1f7011641;

// Macros, not functions: on 32-bit x86 a function may not pass a vector
// unless the whole program is built for SSE, and a lambda does not take the
// target of the function around it.
#define QUARNIX_PAIR(lo, hi)                                          \
    _mm_set_epi32(static_cast<int>((hi) >> 32), static_cast<int>(hi), \
                  static_cast<int>((lo) >> 32), static_cast<int>(lo))
#define QUARNIX_LOAD(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
// `x` carried 128 bits further by `k` and added to `next`.
#define QUARNIX_FOLD(x, k, next) \
    _mm_xor_si128(               \
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next)

// The register (inverted) over `size` bytes, at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(uint32_t reg,
                                                              const unsigned char* data,
                                                              size_t size) {
    __m128i x0 = _mm_xor_si128(QUARNIX_LOAD(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = QUARNIX_LOAD(data + 16), x2 = QUARNIX_LOAD(data + 32),
            x3 = QUARNIX_LOAD(data + 48);
    data += 64;
    size -= 64;
    const __m128i k4 = QUARNIX_PAIR(kFold4Lo, kFold4Hi);
    for (; size >= 64; size -= 64, data += 64) {
        x0 = QUARNIX_FOLD(x0, k4, QUARNIX_LOAD(data));
        x1 = QUARNIX_FOLD(x1, k4, QUARNIX_LOAD(data + 16));
        x2 = QUARNIX_FOLD(x2, k4, QUARNIX_LOAD(data + 32));
        x3 = QUARNIX_FOLD(x3, k4, QUARNIX_LOAD(data + 48));
    }
    const __m128i k1 = QUARNIX_PAIR(kFold1Lo, kFold1Hi);
    x0 = QUARNIX_FOLD(x0, k1, x1);
    x0 = QUARNIX_FOLD(x0, k1, x2);
    x0 = QUARNIX_FOLD(x0, k1, x3);
    for (; size >= 16; size -= 16, data += 16)
        x0 = QUARNIX_FOLD(x0, k1, QUARNIX_LOAD(data));
    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x0, k1, 0x10), _mm_srli_si128(x0, 8));
    const __m128i k64 = QUARNIX_PAIR(kFold64, uint64_t{0});
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k64, 0x00),
                      _mm_srli_si128(x, 4));
    const __m128i poly = QUARNIX_PAIR(kPoly, kBarrett);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool have_clmul() {
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

#endif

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
    uint32_t reg = ~crc;
#if QUARNIX_CRC_CLMUL
    // Below a few hundred bytes the tables are as fast.
    if (size >= 256 && have_clmul()) {
        const size_t folded = size & ~size_t{15};
        reg = crc32_clmul(reg, data, folded);
        data += folded;
        size -= folded;
    }
#endif
    return ~crc32_tables(reg, data, size);
}

uint32_t crc32_update_tables(uint32_t crc, const unsigned char* data, size_t size) {
    return ~crc32_tables(~crc, data, size);
}

uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t size2) {
    for (size_t k = 0; size2 != 0 && k < kZeros.size(); ++k, size2 >>= 1) {
        if (size2 & 1)
            crc1 = apply(kZeros[k], crc1);
    }
    return crc1 ^ crc2;
}

}  // namespace quarnix
