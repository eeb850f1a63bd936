// A decoder written step by step from the stream's definition, kept as the
// oracle that the fast decoder is checked against.
#pragma once

#include <cstdint>

// Same contract as unlzss: decodes src[0, src_size) into dst[0, dst_size) and
// returns the count written, with a real 4096-byte ring and a 16-bit flag word.
uint32_t reference_unlzss(unsigned char* dst, uint32_t dst_size, const unsigned char* src,
                          uint32_t src_size);
