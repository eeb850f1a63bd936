// lzss_compress then unlzss gives the input back, at every level.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarnix/lzss.h"

using namespace quarnix;

// Takes the level from the first byte and the input from the rest, and aborts unless the stream
// fits its bound and decodes to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int level = 1 + data[0] % 9;
    const uint8_t* input = data + 1;
    const size_t n = size - 1;
    std::vector<unsigned char> stream(lzss_compress_bound(n) + 1);
    const uint64_t len = lzss_compress(stream.data(), stream.size(), input, n, level);
    // Zero means failure only when there was input: an empty one also compresses to 0 bytes.
    if (len == 0 && n != 0)
        std::abort();
    if (len > lzss_compress_bound(n))
        std::abort();
    // The extra byte keeps data() non-null for memcmp when n is 0.
    std::vector<unsigned char> out(n + 1, 0);
    const uint32_t got =
        unlzss(out.data(), static_cast<uint32_t>(n), stream.data(), static_cast<uint32_t>(len));
    if (got != n || std::memcmp(out.data(), input, n) != 0)
        std::abort();
    return 0;
}
