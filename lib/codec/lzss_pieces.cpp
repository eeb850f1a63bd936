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
                at += 2;
            }
        }
        shapes[f] = s;
    }
    return shapes;
}

constexpr std::array<GroupShape, 256> kShapes = make_shapes();

// Steps over the group at `data[p]`, adding its output to `*out`, and
// returns where the next one begins: `size` where the stream ends inside it
// (a lone first byte of a reference gives nothing).
inline size_t step_group(const unsigned char* data, size_t size, size_t p, uint64_t* out) {
    if (size - p >= 17) {
        const GroupShape& s = kShapes[data[p]];
        uint64_t n = s.literals + 3u * s.references;
        for (unsigned r = 0; r < s.references; ++r)
            n += data[p + s.length_at[r]] & 0x0Fu;
        *out += n;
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
                         unsigned char* out, size_t size, std::vector<uint16_t>* head,
                         size_t* head_count) {
    const unsigned char* p = in;
    const unsigned char* const in_end = in + in_size;
    const uint32_t phase = static_cast<uint32_t>(offset) & 4095u;
    uint32_t flags = 0, items = 0;
    size_t n = 0;
    // Everything before the piece is unknown, so the first 4096 bytes in a
    // row that owe nothing to it can only begin at the piece's start or
    // later.
    size_t clean_from = 0;
    bool ended = false;
    uint16_t* h = head->data();
    size_t room = head->size();
    while (n < size && n - clean_from < kLzssHistory) {
        if (room - n < 18) {
            // In steps, so that no more of the room is written than is used.
            const size_t grown = room + (64 << 10);
            head->resize(grown < size + 18 ? grown : size + 18);
            h = head->data();
            room = head->size();
        }
        if (items == 0) {
            if (p == in_end) {
                ended = true;
                break;
            }
            flags = *p++;
            items = 8;
        }
        if (flags & 1u) {
            if (p == in_end) {
                ended = true;
                break;
            }
            h[n++] = *p++;
        } else {
            if (in_end - p < 2) {
                ended = true;
                break;
            }
            const uint32_t pos = p[0] | ((p[1] & 0xF0u) << 4);
            size_t len = (p[1] & 0x0Fu) + 3;
            p += 2;
            const size_t dist =
                ((kRingStart + phase + static_cast<uint32_t>(n) - pos - 1) & 4095u) + 1;
            if (len > size - n)
                len = size - n;
            size_t k = 0;
            for (; k < len && n + k < dist; ++k)
                h[n + k] = static_cast<uint16_t>(256 + kLzssHistory - (dist - n - k));
            if (k > 0)
                clean_from = n + k;
            uint16_t seen = 0;
            for (; k < len; ++k) {
                const uint16_t v = h[n + k - dist];
                h[n + k] = v;
                seen |= v;
            }
            n += len;
            // A value from 256 on is a marker; one among them makes the
            // copy's end the earliest clean start.
            if (seen >= 256)
                clean_from = n;
        }
        flags >>= 1;
        --items;
    }
    if (ended || n == size || n - clean_from < kLzssHistory) {
        *head_count = n;
        return n;
    }
    // The last 4096 bytes are known: from here on nothing can owe anything
    // to what came before the piece, and the fast decoder takes over.
    for (size_t i = n - kLzssHistory; i < n; ++i)
        out[i] = static_cast<unsigned char>(h[i]);
    *head_count = n - kLzssHistory;
    LzssDecoder d{offset + n, size - n, flags, items, -1};
    size_t pos = n;
    lzss_decode_window(&d, out, size + 32, &pos, &p, in_end);
    return pos;
}

void lzss_resolve_piece(const uint16_t* head, size_t count, const unsigned char* before,
                        unsigned char* out) {
    for (size_t i = 0; i < count; ++i)
        out[i] = head[i] < 256 ? static_cast<unsigned char>(head[i]) : before[head[i] - 256];
}

}  // namespace quarnix
