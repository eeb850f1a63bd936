#include <cstring>

#include "quarnix/lzss.h"

// The ring never has to exist. Output byte n is stored at ring position
// (4078 + n) % 4096, so a back-reference to position p copies from a fixed
// distance behind the output, and a position that no output byte has reached
// yet still holds its initial space. Decoding therefore works in the output
// alone: the whole of `dst` for unlzss, a window that keeps the last 4096
// bytes for the windowed decoder. Both run the same loop below.

namespace quarnix {

namespace {

constexpr uint32_t kRingStart = 4078;
constexpr size_t kNoStop = ~size_t{0};

// One call's view of the output: bytes go to out[n], and decoding ends when n
// reaches `hard` (the decoded size, also inside a back-reference). Before an
// item that could pass `soft` it stops instead, to be resumed. Output index i
// sits at ring position (4078 + phase + i) % 4096.
struct Output {
    unsigned char* out;
    size_t n;
    size_t hard;
    size_t soft;
    uint32_t phase;
};

// Distance from output index `n` back to the byte that ring position `pos`
// holds: 1..4096, where 4096 is the byte at the write position itself.
inline uint32_t distance_to(uint32_t phase, size_t n, uint32_t pos) {
    return ((kRingStart + phase + static_cast<uint32_t>(n) - pos - 1) & 4095u) + 1;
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

// One back-reference with every bound checked: the copy stops at `hard`, and
// the part of it that reaches before the first output byte yields the ring's
// initial spaces.
inline void copy_checked(Output& o, uint32_t pos, uint32_t len) {
    const uint32_t dist = distance_to(o.phase, o.n, pos);
    if (len > o.hard - o.n)
        len = static_cast<uint32_t>(o.hard - o.n);
    if (dist > o.n) {
        const size_t spaces = dist - o.n < len ? dist - o.n : len;
        std::memset(o.out + o.n, ' ', spaces);
        o.n += spaces;
        len -= static_cast<uint32_t>(spaces);
    }
    copy_back(o.out + o.n, dist, len);
    o.n += len;
}

// Whole groups without per-item checks, while they surely fit. A group writes
// at most 144 bytes, and a back-reference is copied 24 bytes whatever its
// length (in 16 and 8 or three 8-byte moves: no branch on the length), so up
// to 21 bytes past it are written with stray values. Demanding that 34 bytes
// of stream follow this group means at least 24 more bytes are surely
// decoded (or the output ends), since items give at least 8 bytes for every
// 9 of stream, each overwriting a stray one with its real value before
// anything reads it, so nothing past the final output is disturbed.
inline void fast_groups(Output& o, const unsigned char*& in, const unsigned char* in_end) {
    const size_t stop = o.hard < o.soft ? o.hard : o.soft;
    if (o.n < 4096)
        return;
    unsigned char* const base = o.out;
    const uint32_t phase = o.phase;
    size_t n = o.n;
    while (in_end - in >= 51 && stop - n >= 176) {
        // Bits past the group's last item are 0, so a run of literals never
        // counts past it.
        unsigned flags = *in++;
        unsigned items = 8;
        unsigned char* out = base + n;
        for (;;) {
            // A run of literals is copied 8 bytes at a time; the bytes past
            // the run are stray until the next item overwrites them.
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
                distance_to(phase, static_cast<size_t>(out - base), b0 | ((b1 & 0xF0u) << 4));
            const unsigned char* from = out - dist;
            if (dist >= 16) {
                std::memcpy(out, from, 16);
                std::memcpy(out + 16, from + 16, 8);
            } else if (dist >= 8) {
                std::memcpy(out, from, 8);
                std::memcpy(out + 8, from + 8, 8);
                std::memcpy(out + 16, from + 16, 8);
            } else {
                copy_back(out, dist, len);
            }
            out += len;
            if (items == 0)
                break;
        }
        n = static_cast<size_t>(out - base);
    }
    o.n = n;
}

// Decodes until the output reaches `hard`, the input runs out, or the next
// item could pass `soft`; the decoder's group state carries over.
void decode(LzssDecoder& d, Output& o, const unsigned char*& in, const unsigned char* in_end) {
    for (;;) {
        if (d.items == 0) {
            fast_groups(o, in, in_end);
            if (o.n == o.hard || o.soft - o.n < 18 || in == in_end)
                return;
            d.flags = *in++;
            d.items = 8;
        }
        if (o.n == o.hard || o.soft - o.n < 18)
            return;
        if (d.flags & 1u) {
            if (in == in_end)
                return;
            o.out[o.n++] = *in++;
        } else {
            if (d.pending < 0) {
                if (in == in_end)
                    return;
                d.pending = *in++;
            }
            if (in == in_end)
                return;
            const uint32_t b1 = *in++;
            const uint32_t pos = static_cast<uint32_t>(d.pending) | ((b1 & 0xF0u) << 4);
            d.pending = -1;
            copy_checked(o, pos, (b1 & 0x0Fu) + 3);
        }
        d.flags >>= 1;
        --d.items;
    }
}

}  // namespace

uint32_t unlzss(unsigned char* dst, uint32_t dst_size, const unsigned char* src,
                uint32_t src_size) {
    LzssDecoder d;
    lzss_decoder_init(&d, dst_size);
    Output o{dst, 0, dst_size, kNoStop, 0};
    const unsigned char* in = src;
    decode(d, o, in, src + src_size);
    return static_cast<uint32_t>(o.n);
}

void lzss_decoder_init(LzssDecoder* decoder, uint64_t decoded_size) {
    *decoder = LzssDecoder{0, decoded_size, 0, 0, -1};
}

void lzss_decode_window(LzssDecoder* decoder, unsigned char* window, size_t window_size,
                        size_t* pos, const unsigned char** in, const unsigned char* in_end) {
    const size_t start = *pos;
    const size_t room = window_size - start;
    const size_t hard = decoder->remaining < room ? start + decoder->remaining : window_size;
    const uint32_t phase = static_cast<uint32_t>(decoder->produced - start) & 4095u;
    Output o{window, start, hard, window_size, phase};
    decode(*decoder, o, *in, in_end);
    decoder->produced += o.n - start;
    decoder->remaining -= o.n - start;
    *pos = o.n;
}

size_t lzss_slide_window(unsigned char* window, size_t pos) {
    std::memmove(window, window + pos - kLzssHistory, kLzssHistory);
    return kLzssHistory;
}

}  // namespace quarnix
