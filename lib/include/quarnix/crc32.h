// CRC-32 as the archives that the writer makes carry it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnix {

// CRC-32 with the IEEE polynomial (reflected 0xEDB88320, initial and final
// value 0xFFFFFFFF), as zlib's crc32: continues `crc` (0 to start) over
// `data[0, size)` and returns the new value. Uses the processor's carry-less
// multiply where it has one (x86 with PCLMULQDQ), sixteen bytes at a time
// through tables otherwise. Safe from any number of threads.
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size);

// The same value as crc32_update, always through the tables: for comparing
// the two ways.
uint32_t crc32_update_tables(uint32_t crc, const unsigned char* data, size_t size);

// The CRC-32 of two pieces one after the other, from `crc1` of the first and
// `crc2` of the second, which is `size2` bytes long (below 2^40), without
// their bytes: so that pieces can be checked apart, on several threads.
uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t size2);

}  // namespace quarnix
