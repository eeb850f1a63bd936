// What read_at keeps of the compressed entries it reads: their seek points,
// the cache of decoded segments and the decode ahead, shared by random
// access, the decode ahead and the export and import of seek points.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quarnix/lzss.h"
#include "reader/archive_impl.h"

namespace quarnix {

constexpr size_t kSegment = 256 << 10;  // output a segment holds, at least
constexpr size_t kInputChunk = 64 << 10;
constexpr uint64_t kDefaultCache = uint64_t{64} << 20;

struct SeekPoint {
    uint64_t out = 0;  // output offset
    uint64_t in = 0;   // stream offset
    LzssDecoder decoder{};
    // The last kLzssHistory bytes of output before it; empty for a point
    // that was imported and whose ring is not rebuilt yet.
    std::vector<unsigned char> history;
    // Its ring came with it when it was imported, and the segment it begins
    // has not yet been found to give `segment_crc`.
    bool saved_ring = false;
    // The CRC-32 of the segment it begins, once that is decoded.
    bool has_crc = false;
    uint32_t segment_crc = 0;
};

// True when the point's ring may be decoded from: found by decoding, or
// imported and confirmed.
inline bool trusted_ring(const SeekPoint& p) {
    return !p.history.empty() && !p.saved_ring;
}

// True when decoding reached `b` where `a` says: the same place in the
// output and in the stream, with the same decoder state.
inline bool same_place(const SeekPoint& a, const SeekPoint& b) {
    return a.out == b.out && a.in == b.in && a.decoder.produced == b.decoder.produced &&
           a.decoder.remaining == b.decoder.remaining && a.decoder.flags == b.decoder.flags &&
           a.decoder.items == b.decoder.items && a.decoder.pending == b.decoder.pending;
}

// What is known of one compressed entry.
struct EntryIndex {
    // later[k - 1] begins segment k; segment 0 begins at the stream's own
    // start, which is kept by no one (most entries have one segment only).
    std::vector<SeekPoint> later;
    size_t points() const { return later.size() + 1; }
    uint64_t out(size_t k) const { return k == 0 ? 0 : later[k - 1].out; }
    bool ended = false;     // the last segment is known
    uint64_t end = 0;       // where the output ends, once known
    bool imported = false;  // its points came from import_seek_points
    bool no_ahead = false;  // a decode ahead failed here: reads go on one thread
};

// A decoded segment: its bytes are window[kLzssHistory, end), after the
// history it was decoded from.
struct Segment {
    uint64_t entry = 0;  // the entry's data offset
    size_t index = 0;
    std::vector<unsigned char> window;
    size_t end = 0;
    size_t size() const { return end - kLzssHistory; }
    uint64_t cost() const { return window.capacity(); }  // what the cache counts
    const unsigned char* bytes() const { return window.data() + kLzssHistory; }
};

// A large entry's segments decoded ahead of its readers by the decoder in
// pieces, on a thread of its own and the archive's spare threads, for a
// reader that goes on past what is decoded.
struct Ahead {
    uint64_t entry = 0;            // the entry's data offset
    std::deque<Segment> segments;  // decoded and not read yet, in order
    size_t first = 0;              // the index of segments.front()
    uint64_t bytes = 0;            // what they cost
    uint64_t taken = 0;            // reads served from them, to tell a reader that stopped
    int waiting = 0;               // readers waiting for output not decoded yet
    bool running = false;
    bool stop = false;
    std::thread thread;
};

struct RandomAccess {
    ~RandomAccess();
    std::mutex lock;
    std::map<uint64_t, EntryIndex> entries;  // by data offset
    std::list<Segment> cache;                // the most recently used first
    std::map<std::pair<uint64_t, size_t>, std::list<Segment>::iterator> where;  // in `cache`
    uint64_t cached = 0;  // bytes in the cache
    uint64_t most = kDefaultCache;
    // Windows of segments dropped from the cache, to decode the next ones
    // into: memory is taken once, not again for every segment.
    std::vector<std::vector<unsigned char>> spare;
    Ahead ahead;
    std::condition_variable moved;  // the decode ahead published a segment or ended
};

// The seek point at the stream's start of `entry`, its ring the initial fill.
SeekPoint first_point(const Entry& entry);

// Drops the least recently used segment, keeping its window for the next.
// Under `r.lock`.
void drop_last(RandomAccess& r);

// A segment of `entry` numbered `index` to decode into, with a window from
// the spares when there is one. Under `r.lock`.
Segment fresh_segment(RandomAccess& r, const Entry& entry, size_t index);

// Gives back the window of a segment that was not kept. Under `r.lock`.
void give_back(RandomAccess& r, Segment&& segment);

// Puts `segment` first in the cache and drops the least recently used ones
// past its size (never the one just put); returns it in the cache. Under
// `r.lock`.
const Segment& keep(RandomAccess& r, Segment segment);

// Drops the seek points of `entry` from `index.later[k]` on, and their
// segments: decoding contradicted them. Under `r.lock`.
void drop_points_from(RandomAccess& r, const Entry& entry, EntryIndex& index, size_t k);

// Starts a decode ahead of `entry` from the last seek point, `index`'s,
// where it is worth it and nothing else holds one. Under `r.lock`. True when
// it started.
bool start_ahead(const Archive::Impl& impl, RandomAccess& r, const Entry& entry, EntryIndex& index);

// Segment `k` of `entry` from what the decode ahead published, moving it and
// those before it to the cache; null when it holds no such segment. Under
// `r.lock`.
const Segment* from_ahead(RandomAccess& r, const Entry& entry, size_t k);

}  // namespace quarnix
