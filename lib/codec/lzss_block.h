// Encoding a stream in blocks that threads encode at once, and joining their
// items into the stream: what the writer uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quarnix/lzss.h"

namespace quarnix {

// A stream is encoded in blocks of this many input bytes (the last one may be
// shorter), each on its own, and their items are joined in order.
constexpr size_t kLzssBlock = size_t{1} << 20;

// The items of one block: the stream's content without its flag bytes.
struct LzssItems {
    uint64_t count = 0;                  // items
    std::vector<unsigned char> flags;    // a bit per item, first item lowest; set: a literal
    std::vector<unsigned char> payload;  // each item's bytes: 1 for a literal, 2 for a reference
};

// Working memory that lzss_encode_block keeps from one call to the next, so
// that a thread encoding block after block allocates it once. One call at a
// time may use it; it is freed with the struct.
struct LzssScratch {
    std::unique_ptr<uint32_t[]> memory;
    size_t capacity = 0;  // bytes
};

// Encodes the block `image[kLzssHistory, kLzssHistory + size)` that starts at
// output offset `offset` of its stream, `size` at most kLzssBlock, into
// `*items`. `image[0, kLzssHistory)` holds the bytes before the block: for a
// stream's first block, kLzssHistory spaces. References reach into them but
// not past the block's end, so the items depend on the image and `offset`
// alone, whatever thread encodes them and whatever `*scratch` held. Needs
// about 3 * size bytes plus 330 KiB of working memory, which it takes from
// `*scratch`, growing it when it holds less; returns false, with no items,
// when that fails, or when `cancel` (if given, looked at every 64 KiB of
// input) reads true.
bool lzss_encode_block(const unsigned char* image, size_t size, uint64_t offset, int level,
                       LzssItems* items, LzssScratch* scratch,
                       const std::atomic<bool>* cancel = nullptr);

// The state of a stream being joined: its last group, not complete yet.
struct LzssJoin {
    unsigned char group[17];  // a flag byte and up to 16 bytes of items
    uint32_t length;          // bytes of `group` used; 0 before a group begins
    uint32_t items;           // items in `group`
};

// The most bytes lzss_join can write for `items`.
inline size_t lzss_join_bound(const LzssItems& items) {
    return items.payload.size() + items.count / 8 + sizeof(LzssJoin::group);
}

// Starts `*join` on a new stream.
void lzss_join_init(LzssJoin* join);

// Appends the next block's `items` to the stream: writes each group that they
// complete to `out` (at most lzss_join_bound(items) bytes) and keeps the last,
// unfinished one in `*join`. Returns the number of bytes written.
size_t lzss_join(LzssJoin* join, const LzssItems& items, unsigned char* out);

// Ends the stream: writes the unfinished group, if any, to `out` (at most 17
// bytes), starts `*join` anew and returns the number of bytes written.
size_t lzss_join_end(LzssJoin* join, unsigned char* out);

}  // namespace quarnix
