#include "codec/lzss_pieces.h"

#include <array>
#include <cstring>

#include "quarnix/lzss.h"

namespace quarnix {

namespace {

// What a flag byte says of its group before its items are read: how many
// literals and references, and where each reference's second byte lies
// (from the flag byte), which holds its length.
struct GroupShape {
    unsigned char literals;
    unsigned char references;
    unsigned char length_at[8];
    // The length nibbles among the 16 bytes after the flag byte, as masks
    // of two little-endian words.
    uint64_t lengths[2];
};

constexpr std::array<GroupShape, 256> make_shapes() {
    std::array<GroupShape, 256> shapes{};
    for (unsigned f = 0; f < 256; ++f) {
        GroupShape s{};
        unsigned at = 1;
        for (unsigned item = 0; item < 8; ++item) {
            if (f >> item & 1u) {
                ++s.literals;
                at += 1;
            } else {
                s.length_at[s.references++] = static_cast<unsigned char>(at + 1);
                const unsigned byte = at;  // the second byte, counted from the one after the flag
                s.lengths[byte / 8] |= uint64_t{0x0F} << (8 * (byte % 8));
                at += 2;
            }
        }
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

// Steps over the group at `data[p]`, adding its output to `*out`, and
// returns where the next one begins: `size` where the stream ends inside it
// (a lone first byte of a reference gives nothing).
inline size_t step_group(const unsigned char* data, size_t size, size_t p, uint64_t* out) {
    if (size - p >= 17) {
        const GroupShape& s = kShapes[data[p]];
        // The nibbles summed in each word at once: eight of at most 15
        // fit in the top byte of the product.
        const uint64_t a = load_le64(data + p + 1) & s.lengths[0];
        const uint64_t b = load_le64(data + p + 9) & s.lengths[1];
        constexpr uint64_t kOnes = 0x0101010101010101u;
        *out += s.literals + 3u * s.references + ((a * kOnes) >> 56) + ((b * kOnes) >> 56);
        return p + 1 + s.literals + 2u * s.references;
    }
    unsigned flags = data[p++];
    for (unsigned item = 0; item < 8 && p < size; ++item, flags >>= 1) {
        if (flags & 1u) {
            *out += 1;
            p += 1;
        } else {
            if (size - p < 2)
                return size;
            *out += (data[p + 1] & 0x0Fu) + 3u;
            p += 2;
        }
    }
    return p;
}

constexpr uint32_t kRingStart = 4078;

// A bit for each of 4096 output indices taken modulo 4096, set while the
// byte there owes something to the output before its piece. Runs of at
// most 64 bits are looked at and changed at once.
class OwedBits {
  public:
    // True when any of the `len` (at most 64) bits from index `at` on is set.
    bool any(size_t at, size_t len) const {
        const size_t i = at & 4095u, w = i >> 6, b = i & 63u;
        const uint64_t mask = len >= 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
        uint64_t hit = words_[w] & (mask << b);
        if (b + len > 64)
            hit |= words_[(w + 1) & 63u] & (mask >> (64 - b));
        return hit != 0;
    }
    // Clears the `len` (at most 64) bits from index `at` on.
    void clear(size_t at, size_t len) {
        const size_t i = at & 4095u, w = i >> 6, b = i & 63u;
        const uint64_t mask = len >= 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
        words_[w] &= ~(mask << b);
        if (b + len > 64)
            words_[(w + 1) & 63u] &= ~(mask >> (64 - b));
    }
    void set(size_t at) { words_[(at & 4095u) >> 6] |= uint64_t{1} << (at & 63u); }

  private:
    uint64_t words_[64] = {};
};

}  // namespace

void lzss_scan_piece(const unsigned char* data, size_t size, size_t piece_end, size_t sync_span,
                     LzssScan* scan) {
    scan->starts.clear();
    size_t p = 0;
    uint64_t out = 0;
    while (p < piece_end && p < size) {
        if (p < sync_span)
            scan->starts.push_back(LzssGroupStart{p, out});
        p = step_group(data, size, p, &out);
    }
    scan->end = p;
    scan->out = out;
}

void lzss_locate_piece(const unsigned char* data, size_t size, size_t from, size_t piece_end,
                       const LzssScan& scan, size_t* end, uint64_t* out) {
    size_t p = from;
    uint64_t n = 0;
    size_t i = 0;
    while (p < piece_end && p < size) {
        while (i < scan.starts.size() && scan.starts[i].at < p)
            ++i;
        if (i < scan.starts.size() && scan.starts[i].at == p) {
            *end = scan.end;
            *out = n + (scan.out - scan.starts[i].out);
            return;
        }
        p = step_group(data, size, p, &n);
    }
    *end = p;
    *out = n;
}

size_t lzss_decode_piece(const unsigned char* in, size_t in_size, uint64_t offset,
                         unsigned char* out, size_t size, std::vector<LzssOwed>* owed) {
    owed->clear();
    const unsigned char* p = in;
    const unsigned char* const in_end = in + in_size;
    const uint32_t phase = static_cast<uint32_t>(offset) & 4095u;
    uint32_t flags = 0, items = 0;
    size_t n = 0;
    // Just past the last byte that owes anything; everything before the
    // piece owes, so no 4096 bytes in a row can be clean before its start.
    size_t clean_from = 0;
    // Which of the last 4096 bytes owe (a bit for each, at its index modulo
    // 4096), and what, so that a copy whose source owes nothing is made in
    // one move.
    OwedBits owing;
    uint16_t ring_from[kLzssHistory];
    // A copy that reads `dist` behind `at`: one move where the source owes
    // nothing (up to 13 bytes past its end written with stray values, when
    // `spare` allows, which later items overwrite), else byte by byte.
    auto copy = [&](size_t at, size_t dist, size_t len, bool spare) {
        if (at >= dist && !owing.any(at - dist, len < dist ? len : dist)) {
            unsigned char* to = out + at;
            const unsigned char* from = to - dist;
            if (spare && dist >= 16) {
                std::memcpy(to, from, 16);
                if (len > 16)
                    std::memcpy(to + 16, from + 16, 8);
            } else if (dist >= len) {
                std::memcpy(to, from, len);
            } else {
                for (size_t k = 0; k < len; ++k)
                    to[k] = from[k];
            }
            owing.clear(at, len);
            return;
        }
        for (size_t k = 0; k < len; ++k, ++at) {
            uint16_t from;
            if (at < dist) {
                from = static_cast<uint16_t>(kLzssHistory - (dist - at));
            } else {
                const size_t j = at - dist;
                if (!owing.any(j, 1)) {
                    out[at] = out[j];
                    owing.clear(at, 1);
                    continue;
                }
                from = ring_from[j & 4095u];
            }
            out[at] = 0;
            owing.set(at);
            ring_from[at & 4095u] = from;
            owed->push_back(LzssOwed{at} << 16 | from);
            clean_from = at + 1;
        }
    };
    while (n < size && n - clean_from < kLzssHistory) {
        // Whole groups while they surely fit: a run of literals in one move
        // of 8 bytes, as the fast decoder takes them.
        if (items == 0 && in_end - p >= 17 && size - n >= 176) {
            unsigned f = *p++;
            unsigned left = 8;
            for (;;) {
                const unsigned literals = static_cast<unsigned>(__builtin_ctz(~f));
                std::memcpy(out + n, p, 8);
                owing.clear(n, literals);
                n += literals;
                p += literals;
                f >>= literals;
                left -= literals;
                if (left == 0)
                    break;
                f >>= 1;
                --left;
                const uint32_t pos = p[0] | ((p[1] & 0xF0u) << 4);
                const size_t len = (p[1] & 0x0Fu) + 3;
                p += 2;
                const size_t dist =
                    ((kRingStart + phase + static_cast<uint32_t>(n) - pos - 1) & 4095u) + 1;
                copy(n, dist, len, true);
                n += len;
                if (left == 0)
                    break;
            }
            continue;
        }
        if (items == 0) {
            if (p == in_end)
                return n;
            flags = *p++;
            items = 8;
        }
        if (flags & 1u) {
            if (p == in_end)
                return n;
            owing.clear(n, 1);
            out[n++] = *p++;
        } else {
            if (in_end - p < 2)
                return n;
            const uint32_t pos = p[0] | ((p[1] & 0xF0u) << 4);
            size_t len = (p[1] & 0x0Fu) + 3;
            p += 2;
            const size_t dist =
                ((kRingStart + phase + static_cast<uint32_t>(n) - pos - 1) & 4095u) + 1;
            if (len > size - n)
                len = size - n;
            copy(n, dist, len, false);
            n += len;
        }
        flags >>= 1;
        --items;
    }
    if (n == size)
        return n;
    // The last 4096 bytes owe nothing: from here on nothing can, and the
    // fast decoder takes over.
    LzssDecoder d{offset + n, size - n, flags, items, -1};
    size_t pos = n;
    lzss_decode_window(&d, out, size + 32, &pos, &p, in_end);
    return pos;
}

void lzss_resolve_piece(const LzssOwed* owed, size_t count, const unsigned char* before,
                        unsigned char* out) {
    for (size_t i = 0; i < count; ++i)
        out[owed[i] >> 16] = before[owed[i] & 0xFFFF];
}

}  // namespace quarnix
