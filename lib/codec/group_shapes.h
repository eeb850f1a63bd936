// What a flag byte says of its group before its items are read, for the
// passes that step over a stream by its flags and lengths alone (the scan of
// the decoder in pieces, the skip of the decode ahead).
#pragma once

#include <array>
#include <cstdint>

namespace quarnix {
namespace codec {

// How many literals and references a group holds.
struct GroupShape {
    unsigned char literals;
    unsigned char references;
    // The length nibbles among the 16 bytes after the flag byte, as masks
    // of two little-endian words.
    uint64_t lengths[2];
};

constexpr std::array<GroupShape, 256> make_group_shapes() {
    std::array<GroupShape, 256> shapes{};
    for (unsigned f = 0; f < 256; ++f) {
        GroupShape s{};
        unsigned at = 1;
        for (unsigned item = 0; item < 8; ++item) {
            if (f >> item & 1u) {
                ++s.literals;
                at += 1;
            } else {
                ++s.references;
                const unsigned byte = at;  // the second byte, counted from the one after the flag
                s.lengths[byte / 8] |= uint64_t{0x0F} << (8 * (byte % 8));
                at += 2;
            }
        }
        shapes[f] = s;
    }
    return shapes;
}

// The shape of every flag byte.
inline constexpr std::array<GroupShape, 256> kGroupShapes = make_group_shapes();

// Reads 8 bytes at `p` as a little-endian word; written out whole so that
// compilers make it one load.
inline uint64_t load_le64(const unsigned char* p) {
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
           uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 |
           uint64_t{p[7]} << 56;
}

// The bytes of the items of a group of shape `s` (its flag byte left out).
inline unsigned group_size(const GroupShape& s) {
    return s.literals + 2u * s.references;
}

// The output of the whole group whose flag byte is at `flag`, of shape `s`;
// reads the 16 bytes after the flag byte, which must lie in the stream.
inline uint64_t group_output(const GroupShape& s, const unsigned char* flag) {
    // The nibbles summed in each word at once: eight of at most 15 each
    // fit a byte.
    constexpr uint64_t kOnes = 0x0101010101010101u;
    const uint64_t a = load_le64(flag + 1) & s.lengths[0];
    const uint64_t b = load_le64(flag + 9) & s.lengths[1];
    return s.literals + 3u * s.references + ((a * kOnes) >> 56) + ((b * kOnes) >> 56);
}

}  // namespace codec
}  // namespace quarnix
