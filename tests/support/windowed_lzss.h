// The windowed decoder driven as the entry output drives it, with the input
// handed over and the window sized as a test chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes `src[0, src_size)` to at most `dst_size` bytes with
// lzss_decode_window: the input in chunks whose sizes are taken from
// `chunk_sizes` in turn (each at least 1), and a window of `window_output`
// bytes (at least 18) after the history. Returns the decoded bytes.
std::vector<unsigned char> decode_in_windows(const unsigned char* src, size_t src_size,
                                             uint64_t dst_size, size_t window_output,
                                             const std::vector<size_t>& chunk_sizes);
