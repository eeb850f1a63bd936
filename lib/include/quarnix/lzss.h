// LZSS with a 4096-byte ring buffer.
//
// The stream has no header, length or end marker: it ends where its byte span
// ends. It is a sequence of groups, each one flag byte followed by up to eight
// items; bit 0 of the flag byte describes the first item, bit 7 the eighth. A
// set bit is a literal (one byte, copied to the output). A clear bit is a
// back-reference of two bytes B0 B1: ring position B0 | (B1 & 0xF0) << 4 (an
// absolute index 0..4095, not a distance) and length (B1 & 0x0F) + 3 (3..18).
// The ring starts as 4096 spaces with its write position at 4078; every output
// byte is stored at the write position, which then advances modulo 4096. A
// copy reads each byte after storing the one before, so it may repeat what it
// has just written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnix {

// Decodes the stream `src[0, src_size)` into `dst[0, dst_size)` and returns the
// number of bytes written (0..dst_size). Decoding stops when `dst` is full (also
// inside a back-reference) or where the stream runs out (a lone first byte of a
// back-reference has no effect). Reads nothing outside `src`, writes nothing
// outside `dst`, leaves `dst` past the result untouched, allocates nothing and
// keeps no state between calls.
uint32_t unlzss(unsigned char* dst, uint32_t dst_size, const unsigned char* src, uint32_t src_size);

// The output a back-reference can reach: a window keeps this much of what it
// decoded before the bytes it decodes next.
constexpr uint32_t kLzssHistory = 4096;

// The state of one stream between calls of lzss_decode_window.
struct LzssDecoder {
    uint64_t produced;   // output bytes so far
    uint64_t remaining;  // output bytes still to come before the decoded size
    uint32_t flags;      // the current group's flag bits not used yet, first item lowest
    uint32_t items;      // items left in the current group; 0 when a flag byte is due
    int32_t pending;     // a back-reference's first byte whose second has not come, or -1
};

// Starts `*decoder` on a stream that decodes to at most `decoded_size` bytes.
void lzss_decoder_init(LzssDecoder* decoder, uint64_t decoded_size);

// Decodes the input `[*in, in_end)` into `window[*pos, window_size)`, resuming
// wherever the last call stopped, even inside a group or a back-reference.
// `window[0, *pos)` is the output so far, at least its last kLzssHistory bytes
// (before the first call: kLzssHistory spaces, *pos = kLzssHistory, which is
// the ring's initial fill). Stops when the decoded size is reached
// (`remaining` 0), when the input runs out, or when fewer than 18 bytes of the
// window are free; advances `*in` and `*pos` past what it used and wrote. May
// scribble on up to 21 bytes past the new `*pos`; nothing outside the window.
// Any split of a stream into calls gives exactly what unlzss gives.
void lzss_decode_window(LzssDecoder* decoder, unsigned char* window, size_t window_size,
                        size_t* pos, const unsigned char** in, const unsigned char* in_end);

// Moves the last kLzssHistory bytes before `pos` to the window's start, so that
// decoding can go on in the space after them; returns the new position.
size_t lzss_slide_window(unsigned char* window, size_t pos);

// The largest stream lzss_compress can produce for `src_size` input bytes: the
// input as literals plus one flag byte for every eight of them.
constexpr uint64_t lzss_compress_bound(uint64_t src_size) {
    return src_size + (src_size + 7) / 8;
}

constexpr int kLzssMinLevel = 1;
constexpr int kLzssMaxLevel = 9;
constexpr int kLzssDefaultLevel = 6;

// Encodes `src[0, src_size)` into `dst[0, dst_capacity)` so that
// unlzss(out, src_size, dst, result) gives back exactly `src`. `level` runs from
// 1 (greedy, fastest) to 9 (an optimal parse over exhaustive matches); values
// outside are clamped. The stream is encoded in blocks of 1 MiB, as the
// writer encodes it. Returns the stream's length, or 0 when
// `dst_capacity` is too small for it (never when it is at least
// lzss_compress_bound(src_size)) or when `src_size` is 0. Allocates working
// memory of about 3 * src_size bytes plus 3 MiB; returns 0 also when
// that fails.
uint64_t lzss_compress(unsigned char* dst, uint64_t dst_capacity, const unsigned char* src,
                       uint64_t src_size, int level = kLzssDefaultLevel);

}  // namespace quarnix
