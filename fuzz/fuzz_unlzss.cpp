// The decoder against the literal decoder: any stream, any dst_size, with
// guard bytes around dst that must stay as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarnix/lzss.h"
#include "reference_lzss.h"

using namespace quarnix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes choose dst_size; large enough to reach the decoder's
    // whole-group path, small enough to keep runs fast.
    const uint32_t dst_size = (static_cast<uint32_t>(data[0]) | data[1] << 8) % 40000;
    const uint8_t* stream = data + 2;
    const uint32_t stream_size = static_cast<uint32_t>(size - 2);

    constexpr size_t kGuard = 64;
    std::vector<unsigned char> fast(kGuard + dst_size + kGuard, 0xA5);
    std::vector<unsigned char> ref(dst_size + 1, 0xA5);
    // An exact-size copy of the stream, so a read past it is caught.
    std::vector<unsigned char> src(stream, stream + stream_size);
    const uint32_t got = unlzss(fast.data() + kGuard, dst_size, src.data(), stream_size);
    const uint32_t want = reference_unlzss(ref.data(), dst_size, src.data(), stream_size);
    if (got != want)
        std::abort();
    if (std::memcmp(fast.data() + kGuard, ref.data(), got) != 0)
        std::abort();
    for (size_t i = 0; i < fast.size(); ++i) {
        if ((i < kGuard || i >= kGuard + got) && fast[i] != 0xA5)
            std::abort();
    }
    return 0;
}
