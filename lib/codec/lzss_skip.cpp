#include "codec/lzss_skip.h"

#include <array>

namespace quarnix {

namespace {

// What a flag byte says of its group: its literals, and which of the 16
// bytes after the flag byte hold a reference's length, as masks of two
// little-endian words.
struct GroupShape {
    unsigned char size;   // bytes of the items
    unsigned char fixed;  // output of the literals and the references' 3 each
    uint64_t lengths[2];
};

constexpr std::array<GroupShape, 256> make_shapes() {
    std::array<GroupShape, 256> shapes{};
    for (unsigned f = 0; f < 256; ++f) {
        GroupShape s{};
        unsigned at = 0;
        for (unsigned item = 0; item < 8; ++item) {
            if (f >> item & 1u) {
                s.fixed += 1;
                at += 1;
            } else {
                s.fixed += 3;
                const unsigned byte = at + 1;
                s.lengths[byte / 8] |= uint64_t{0x0F} << (8 * (byte % 8));
                at += 2;
            }
        }
        s.size = static_cast<unsigned char>(at);
        shapes[f] = s;
    }
    return shapes;
}

constexpr std::array<GroupShape, 256> kShapes = make_shapes();

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

size_t lzss_skip_window(LzssDecoder* decoder, size_t room, const unsigned char** in,
                        const unsigned char* in_end) {
    LzssDecoder& d = *decoder;
    const unsigned char* p = *in;
    const size_t hard = d.remaining < room ? static_cast<size_t>(d.remaining) : room;
    size_t n = 0;
    for (;;) {
        if (d.items == 0) {
            // Whole groups while no stop can fall inside one: a group gives
            // at most 144 bytes.
            while (in_end - p >= 17 && room - n >= 144 + 18 && hard - n > 144) {
                const GroupShape& s = kShapes[p[0]];
                const uint64_t a = load_le64(p + 1) & s.lengths[0];
                const uint64_t b = load_le64(p + 9) & s.lengths[1];
                constexpr uint64_t kOnes = 0x0101010101010101u;
                n += s.fixed + ((a * kOnes) >> 56) + ((b * kOnes) >> 56);
                p += 1 + s.size;
            }
            if (n == hard || room - n < 18 || p == in_end)
                break;
            d.flags = *p++;
            d.items = 8;
        }
        if (n == hard || room - n < 18)
            break;
        if (d.flags & 1u) {
            if (p == in_end)
                break;
            ++p;
            ++n;
        } else {
            if (d.pending < 0) {
                if (p == in_end)
                    break;
                d.pending = *p++;
            }
            if (p == in_end)
                break;
            const size_t length = (*p++ & 0x0Fu) + 3;
            d.pending = -1;
            n += length < hard - n ? length : hard - n;
        }
        d.flags >>= 1;
        --d.items;
    }
    d.produced += n;
    d.remaining -= n;
    *in = p;
    return n;
}

}  // namespace quarnix
