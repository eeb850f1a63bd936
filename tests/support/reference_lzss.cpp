/*
 * Decodes one flag bit at a time: a set bit copies a literal, a clear one copies up to 18 bytes
 * from the ring, and each byte output also enters the ring.
 */
#include "reference_lzss.h"

uint32_t reference_unlzss(unsigned char* dst, uint32_t dst_size, const unsigned char* src,
                          uint32_t src_size) {
    unsigned char ring[4096];
    for (unsigned char& b : ring)
        b = 0x20;
    unsigned write_pos = 4078;
    uint16_t flags = 0;
    uint32_t in = 0;
    uint32_t out = 0;
    for (;;) {
        if (out == dst_size)
            return out;
        flags >>= 1;
        if ((flags & 0x100) == 0) {
            if (in == src_size)
                return out;
            // The high byte counts the bits: after eight shifts bit 8 is clear, and a new flag
            // byte is read.
            flags = static_cast<uint16_t>(0xFF00 | src[in++]);
        }
        if (flags & 1) {
            if (in == src_size)
                return out;
            unsigned char c = src[in++];
            dst[out++] = c;
            ring[write_pos] = c;
            write_pos = (write_pos + 1) % 4096;
        } else {
            if (in == src_size)
                return out;
            unsigned b0 = src[in++];
            if (in == src_size)
                return out;
            unsigned b1 = src[in++];
            // Bytes EE F0 give position 0xFEE (4078) and length 3.
            unsigned position = b0 | ((b1 & 0xF0) << 4);
            unsigned length = (b1 & 0x0F) + 3;
            for (unsigned k = 0; k < length; ++k) {
                if (out == dst_size)
                    return out;
                // Read after the previous write, so an overlapping match repeats its own output.
                unsigned char c = ring[(position + k) % 4096];
                dst[out++] = c;
                ring[write_pos] = c;
                write_pos = (write_pos + 1) % 4096;
            }
        }
    }
}
