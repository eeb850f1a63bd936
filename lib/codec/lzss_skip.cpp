/*
 * Counts the output a stretch of input would give, whole groups by table and the rest item by
 * item; the decoder keeps the group state, so a later call resumes mid-group.
 */
#include "codec/lzss_skip.h"

#include "codec/group_shapes.h"

namespace quarnix {

size_t lzss_skip_window(LzssDecoder* decoder, size_t room, const unsigned char** in,
                        const unsigned char* in_end) {
    LzssDecoder& d = *decoder;
    const unsigned char* p = *in;
    const size_t hard = d.remaining < room ? static_cast<size_t>(d.remaining) : room;
    size_t n = 0;
    for (;;) {
        if (d.items == 0) {
            // Whole groups while no stop can fall inside one: a group gives
            // at most 144 bytes.
            while (in_end - p >= 17 && room - n >= 144 + 18 && hard - n > 144) {
                const codec::GroupShape& s = codec::kGroupShapes[p[0]];
                n += codec::group_output(s, p);
                p += 1 + codec::group_size(s);
            }
            // Tested before the flag byte is taken, so a stop here leaves that byte for the next
            // call.
            if (n == hard || room - n < 18 || p == in_end)
                break;
            d.flags = *p++;
            d.items = 8;
        }
        if (n == hard || room - n < 18)
            break;
        if (d.flags & 1u) {
            if (p == in_end)
                break;
            ++p;
            ++n;
        } else {
            if (d.pending < 0) {
                if (p == in_end)
                    break;
                // Kept across calls, since the input may end between a reference's two bytes.
                d.pending = *p++;
            }
            if (p == in_end)
                break;
            const size_t length = (*p++ & 0x0Fu) + 3;
            d.pending = -1;
            // At least 18 bytes of room are left here, so only the decoded size can cut a length:
            // with 5 remaining, 18 counts as 5.
            n += length < hard - n ? length : hard - n;
        }
        d.flags >>= 1;
        --d.items;
    }
    d.produced += n;
    d.remaining -= n;
    *in = p;
    return n;
}

}  // namespace quarnix
