#include <cstring>

#include "lzss.h"

// The ring never has to exist. Output byte n is stored at ring position
// (4078 + n) % 4096, so a back-reference to position p copies from a fixed
// distance behind the output, and a position that no output byte has reached
// yet still holds its initial space. Decoding therefore works in `dst` alone.

namespace {

constexpr uint32_t kRingStart = 4078;

// Distance from the output cursor `n` back to the byte that ring position
// `pos` holds: 1..4096, where 4096 is the byte at the write position itself.
inline uint32_t distance_to(uint32_t n, uint32_t pos) {
    return ((kRingStart + n - pos - 1) & 4095u) + 1;
}

// Copies `len` bytes from `dist` behind `out`, byte after byte when the source
// overlaps what the copy writes.
inline void copy_back(unsigned char* out, uint32_t dist, uint32_t len) {
    const unsigned char* from = out - dist;
    if (dist == 1) {
        std::memset(out, *from, len);
    } else if (dist >= len) {
        std::memcpy(out, from, len);
    } else {
        for (uint32_t k = 0; k < len; ++k)
            out[k] = from[k];
    }
}

// One back-reference with every bound checked: the copy stops where `dst` is
// full, and the part of it that reaches before the first output byte yields
// the ring's initial spaces.
inline uint32_t copy_checked(unsigned char* dst, uint32_t n, uint32_t dst_size, uint32_t pos,
                             uint32_t len) {
    uint32_t dist = distance_to(n, pos);
    if (len > dst_size - n)
        len = dst_size - n;
    if (dist > n) {
        uint32_t spaces = dist - n < len ? dist - n : len;
        std::memset(dst + n, ' ', spaces);
        n += spaces;
        len -= spaces;
    }
    copy_back(dst + n, dist, len);
    return n + len;
}

}  // namespace

uint32_t unlzss(unsigned char* dst, uint32_t dst_size, const unsigned char* src,
                uint32_t src_size) {
    const unsigned char* in = src;
    const unsigned char* const in_end = src + src_size;
    uint32_t n = 0;

    for (;;) {
        // Whole groups without per-item checks. A group writes at most 144
        // bytes, and a back-reference is copied 16 bytes at least (in one
        // 16-byte or two 8-byte moves), so up to 13 bytes past it are written
        // with stray values.
        // Demanding that the two groups after this one lie wholly in the
        // stream means at least 16 more bytes are surely decoded (or `dst`
        // fills), each overwriting a stray one with its real value before
        // anything reads it, so nothing past the result is disturbed.
        while (in_end - in >= 51 && dst_size - n >= 176 && n >= 4096) {
            // Bits past the group's last item are 0, so a run of literals
            // never counts past it.
            unsigned flags = *in++;
            unsigned items = 8;
            unsigned char* out = dst + n;
            for (;;) {
                // A run of literals is copied 8 bytes at a time; the bytes
                // past the run are stray until the next item overwrites them.
                const unsigned literals = static_cast<unsigned>(__builtin_ctz(~flags));
                std::memcpy(out, in, 8);
                out += literals;
                in += literals;
                flags >>= literals;
                items -= literals;
                if (items == 0)
                    break;
                flags >>= 1;
                --items;

                const uint32_t b0 = in[0];
                const uint32_t b1 = in[1];
                in += 2;
                const uint32_t len = (b1 & 0x0Fu) + 3;
                const uint32_t dist =
                    distance_to(static_cast<uint32_t>(out - dst), b0 | ((b1 & 0xF0u) << 4));
                const unsigned char* from = out - dist;
                if (dist >= 16) {
                    std::memcpy(out, from, 16);
                    if (len > 16)
                        std::memcpy(out + 16, from + 16, 8);
                } else if (dist >= 8) {
                    std::memcpy(out, from, 8);
                    std::memcpy(out + 8, from + 8, 8);
                    if (len > 16)
                        std::memcpy(out + 16, from + 16, 8);
                } else {
                    copy_back(out, dist, len);
                }
                out += len;
                if (items == 0)
                    break;
            }
            n = static_cast<uint32_t>(out - dst);
        }

        // One group with every end of the stream and of `dst` checked.
        if (n == dst_size || in == in_end)
            return n;
        unsigned flags = *in++;
        for (int item = 0; item < 8; ++item, flags >>= 1) {
            if (n == dst_size || in == in_end)
                return n;
            if (flags & 1u) {
                dst[n++] = *in++;
                continue;
            }
            if (in_end - in < 2)
                return n;
            uint32_t b0 = in[0];
            uint32_t b1 = in[1];
            in += 2;
            n = copy_checked(dst, n, dst_size, b0 | ((b1 & 0xF0u) << 4), (b1 & 0x0Fu) + 3);
        }
    }
}
