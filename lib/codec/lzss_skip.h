// Passing over a stream's items without their output: where the windowed
// decoder would stop, and in what state, for a fraction of its work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarnix/lzss.h"

namespace quarnix {

// Advances `*decoder` over the input `[*in, in_end)` exactly as
// lzss_decode_window would with `room` bytes of its window free, reading
// flags and lengths only: stops when the decoded size is reached, when the
// input runs out, or before an item when fewer than 18 of the `room` bytes
// are left. Advances `*in` and returns the output bytes that decoding would
// have written; writes nothing else.
size_t lzss_skip_window(LzssDecoder* decoder, size_t room, const unsigned char** in,
                        const unsigned char* in_end);

}  // namespace quarnix
