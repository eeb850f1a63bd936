/*
 * Decodes a compressed stream through a sliding window rather than into one output buffer, so that
 * a test can put chunk and window boundaries where it likes. Each turn of the loop fetches a new
 * chunk when the last one is used up, decodes into the window, and empties the window into the
 * result when little room is left.
 */
#include "windowed_lzss.h"

#include <cstring>

#include "quarnix/lzss.h"

using namespace quarnix;

std::vector<unsigned char> decode_in_windows(const unsigned char* src, size_t src_size,
                                             uint64_t dst_size, size_t window_output,
                                             const std::vector<size_t>& chunk_sizes) {
    std::vector<unsigned char> out;
    // Exactly as large as asked, so that a write past it shows up under ASan.
    std::vector<unsigned char> window(kLzssHistory + window_output);
    // A match may reach back before the first output byte, and must find spaces there.
    std::memset(window.data(), ' ', kLzssHistory);
    size_t pos = kLzssHistory;
    size_t flushed = pos;
    LzssDecoder decoder;
    lzss_decoder_init(&decoder, dst_size);
    size_t consumed = 0;
    size_t next_chunk = 0;
    std::vector<unsigned char> chunk;
    const unsigned char* in = nullptr;
    const unsigned char* in_end = nullptr;
    for (;;) {
        if (in == in_end) {
            if (consumed == src_size)
                break;
            size_t size = chunk_sizes[next_chunk++ % chunk_sizes.size()];
            if (size > src_size - consumed)
                size = src_size - consumed;
            // A fresh, exact copy of each chunk: a read past it shows up too.
            chunk.assign(src + consumed, src + consumed + size);
            consumed += size;
            in = chunk.data();
            in_end = in + size;
        }
        lzss_decode_window(&decoder, window.data(), window.size(), &pos, &in, in_end);
        if (decoder.remaining == 0)
            break;
        // One match can write 18 bytes, so with less room the window is emptied first, before the
        // slide changes pos.
        if (window.size() - pos < 18) {
            out.insert(out.end(), window.begin() + static_cast<std::ptrdiff_t>(flushed),
                       window.begin() + static_cast<std::ptrdiff_t>(pos));
            pos = lzss_slide_window(window.data(), pos);
            flushed = pos;
        }
    }
    // Both ways out of the loop can leave decoded bytes that were not yet copied.
    out.insert(out.end(), window.begin() + static_cast<std::ptrdiff_t>(flushed),
               window.begin() + static_cast<std::ptrdiff_t>(pos));
    return out;
}
