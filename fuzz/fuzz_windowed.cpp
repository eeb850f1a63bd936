// The windowed decoder against the one-shot decoder: any stream, split into
// any input chunks and decoded through any window, gives exactly the one-shot
// result.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quarnix/lzss.h"
#include "windowed_lzss.h"

using namespace quarnix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    // Eight bytes choose dst_size, the window and four chunk sizes.
    const uint32_t dst_size = (static_cast<uint32_t>(data[0]) | data[1] << 8) % 40000;
    const size_t window = 18 + ((static_cast<size_t>(data[2]) | data[3] << 8) % 9000);
    std::vector<size_t> chunks;
    for (int i = 4; i < 8; ++i)
        chunks.push_back(1 + data[i] % 97 * (data[i] & 0x80 ? 53 : 1));
    const uint8_t* stream = data + 8;
    const size_t stream_size = size - 8;

    std::vector<unsigned char> expected(dst_size);
    std::vector<unsigned char> src(stream, stream + stream_size);
    expected.resize(
        unlzss(expected.data(), dst_size, src.data(), static_cast<uint32_t>(stream_size)));
    if (decode_in_windows(src.data(), stream_size, dst_size, window, chunks) != expected)
        std::abort();
    return 0;
}
