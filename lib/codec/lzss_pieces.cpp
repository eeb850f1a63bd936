#include "codec/lzss_pieces.h"

#include <cstring>

#include "codec/group_shapes.h"
#include "quarnix/lzss.h"

namespace quarnix {

namespace {

// Steps over the group at `data[p]`, adding its output to `*out`, and
// returns where the next one begins: `size` where the stream ends inside it
// (a lone first byte of a reference gives nothing).
inline size_t step_group(const unsigned char* data, size_t size, size_t p, uint64_t* out) {
    if (size - p >= 17) {
        const codec::GroupShape& s = codec::kGroupShapes[data[p]];
        *out += codec::group_output(s, data + p);
        return p + 1 + codec::group_size(s);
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

// The output of a piece's start is decoded wide, a 16-bit value for each
// byte: below 256 the byte itself, else 256 plus the index among the 4096
// bytes before the piece of the byte it copies. A copy is then one move
// whatever its source holds, and each stretch of this many bytes is made
// narrow in one pass, which notes what it owes.
constexpr size_t kWideStretch = 32 << 10;

}  // namespace

void lzss_scan_piece(const unsigned char* data, size_t size, size_t piece_end, size_t sync_span,
                     LzssScan* scan) {
    scan->starts.clear();
    scan->halfway.clear();
    const size_t stop = piece_end < size ? piece_end : size;
    size_t p = 0;
    uint64_t out = 0;
    if (stop >= 4 * sync_span && sync_span > 0) {
        // Each group's start hangs on the one before, so one parse waits on
        // its own loads: two parses at once, one from the middle as if a
        // group began there, go nearly twice as fast. The first then
        // follows on until it meets the second's.
        const size_t mid = stop / 2;
        size_t q = mid;
        uint64_t out_q = 0;
        while (p < mid && q < stop) {
            if (p < sync_span)
                scan->starts.push_back(LzssGroupStart{p, out});
            if (q < mid + sync_span)
                scan->halfway.push_back(LzssGroupStart{q, out_q});
            p = step_group(data, size, p, &out);
            q = step_group(data, size, q, &out_q);
        }
        while (p < mid) {
            if (p < sync_span)
                scan->starts.push_back(LzssGroupStart{p, out});
            p = step_group(data, size, p, &out);
        }
        while (q < stop) {
            if (q < mid + sync_span)
                scan->halfway.push_back(LzssGroupStart{q, out_q});
            q = step_group(data, size, q, &out_q);
        }
        size_t i = 0;
        while (p < stop) {
            while (i < scan->halfway.size() && scan->halfway[i].at < p)
                ++i;
            if (i < scan->halfway.size() && scan->halfway[i].at == p) {
                scan->end = q;
                scan->out = out + (out_q - scan->halfway[i].out);
                return;
            }
            p = step_group(data, size, p, &out);
        }
        scan->end = p;
        scan->out = out;
        return;
    }
    while (p < stop) {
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

void lzss_decode_piece_start(const unsigned char* in, size_t in_size, uint64_t offset,
                             unsigned char* out, size_t size, size_t most,
                             std::vector<LzssOwed>* owed, LzssPieceStart* start) {
    owed->clear();
    const unsigned char* p = in;
    const unsigned char* const in_end = in + in_size;
    const uint32_t phase = static_cast<uint32_t>(offset) & 4095u;
    uint32_t flags = 0, items = 0;
    size_t n = 0;
    // The last 4096 values before the stretch, then the stretch and room
    // for the item that runs past its end. Before the first stretch they
    // name the bytes before the piece.
    std::vector<uint16_t> wide(kLzssHistory + kWideStretch + 160);
    for (size_t j = 0; j < kLzssHistory; ++j)
        wide[j] = static_cast<uint16_t>(256 + j);
    // Just past the last byte that owes anything.
    size_t clean_from = 0;
    bool ended = false;
    for (;;) {
        const size_t stretch_from = n;
        const size_t stretch_end = size - n < kWideStretch ? size : n + kWideStretch;
        uint16_t* const w = wide.data() + kLzssHistory;
        while (n < stretch_end) {
            // Whole groups while they surely fit, as the fast decoder takes
            // them: a run of literals and a copy from 18 or more back each
            // in one move, which may write past their end (later items
            // overwrite that).
            if (items == 0 && in_end - p >= 24 && size - n >= 144) {
                unsigned f = *p++;
                unsigned left = 8;
                uint16_t* to = w + (n - stretch_from);
                for (;;) {
                    const unsigned literals = static_cast<unsigned>(__builtin_ctz(~f));
                    for (unsigned k = 0; k < 8; ++k)
                        to[k] = p[k];
                    to += literals;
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
                    const uint32_t at =
                        static_cast<uint32_t>(stretch_from + static_cast<size_t>(to - w));
                    const size_t dist = ((kRingStart + phase + at - pos - 1) & 4095u) + 1;
                    const uint16_t* from = to - dist;
                    if (dist >= 18) {
                        std::memcpy(to, from, 18 * sizeof(uint16_t));
                    } else {
                        for (size_t k = 0; k < len; ++k)
                            to[k] = from[k];
                    }
                    to += len;
                    if (left == 0)
                        break;
                }
                n = stretch_from + static_cast<size_t>(to - w);
                continue;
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
                w[n++ - stretch_from] = *p++;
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
                uint16_t* to = w + (n - stretch_from);
                const uint16_t* from = to - dist;
                if (dist >= len) {
                    std::memcpy(to, from, 2 * len);
                } else {
                    for (size_t k = 0; k < len; ++k)
                        to[k] = from[k];
                }
                n += len;
            }
            flags >>= 1;
            --items;
        }
        // Sixteen at a time, the bytes that owe looked at only where there
        // are some.
        for (size_t i = stretch_from; i < n;) {
            const size_t block = n - i < 16 ? n - i : 16;
            const uint16_t* v = w + (i - stretch_from);
            uint16_t high = 0;
            for (size_t k = 0; k < block; ++k) {
                high |= v[k];
                out[i + k] = static_cast<unsigned char>(v[k]);
            }
            if (high >= 256) {
                for (size_t k = 0; k < block; ++k) {
                    if (v[k] >= 256) {
                        out[i + k] = 0;
                        owed->push_back(LzssOwed{i + k} << 16 | (v[k] - 256u));
                        clean_from = i + k + 1;
                    }
                }
            }
            i += block;
        }
        // Once the last 4096 bytes owe nothing, none after them can.
        if (ended || n == size || n - clean_from >= kLzssHistory || n >= most)
            break;
        std::memmove(wide.data(), w + (n - stretch_from) - kLzssHistory,
                     kLzssHistory * sizeof(uint16_t));
    }
    start->produced = n;
    start->consumed = static_cast<size_t>(p - in);
    start->rest = LzssDecoder{offset + n, size - n, flags, items, -1};
    start->done = ended || n == size;
    start->clean = !start->done && n - clean_from >= kLzssHistory;
}

size_t lzss_decode_piece(const unsigned char* in, size_t in_size, uint64_t offset,
                         unsigned char* out, size_t size, std::vector<LzssOwed>* owed) {
    LzssPieceStart start;
    lzss_decode_piece_start(in, in_size, offset, out, size, size, owed, &start);
    if (start.done)
        return start.produced;
    const unsigned char* p = in + start.consumed;
    size_t pos = start.produced;
    lzss_decode_window(&start.rest, out, size + 32, &pos, &p, in + in_size);
    return pos;
}

void lzss_resolve_piece(const LzssOwed* owed, size_t count, const unsigned char* before,
                        unsigned char* out) {
    for (size_t i = 0; i < count; ++i)
        out[owed[i] >> 16] = before[owed[i] & 0xFFFF];
}

}  // namespace quarnix
