// CRC-32 as the archives that the writer makes carry it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnix {

// CRC-32 with the IEEE polynomial (reflected 0xEDB88320, initial and final
// value 0xFFFFFFFF), as zlib's crc32: continues `crc` (0 to start) over
// `data[0, size)` and returns the new value. Reads eight bytes at a time.
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size);

}  // namespace quarnix
