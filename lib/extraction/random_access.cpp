// Reads at any offset of a compressed entry. An LZSS decoder's whole state
// at any point is its last 4096 bytes of output, the stream's position and
// the flag bits in hand, so a seek point costs about 4 KiB. Decoding an
// entry from a seek point gives a segment of a little over 256 KiB and, where
// it stops, the next seek point; segments are the unit of the cache, and the
// same point always gives the same segment.
#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "extraction/archive_impl.h"
#include "quarnix/lzss.h"

namespace quarnix {

namespace {

constexpr size_t kSegment = 256 << 10;  // output a segment holds, at least
constexpr size_t kInputChunk = 64 << 10;
constexpr uint64_t kDefaultCache = uint64_t{64} << 20;

struct SeekPoint {
    uint64_t out = 0;  // output offset
    uint64_t in = 0;   // stream offset
    LzssDecoder decoder{};
    std::array<unsigned char, kLzssHistory> history{};
};

// What is known of one compressed entry.
struct EntryIndex {
    // later[k - 1] begins segment k; segment 0 begins at the stream's own
    // start, which is kept by no one (most entries have one segment only).
    std::vector<SeekPoint> later;
    size_t points() const { return later.size() + 1; }
    uint64_t out(size_t k) const { return k == 0 ? 0 : later[k - 1].out; }
    bool ended = false;  // the last segment is known
    uint64_t end = 0;    // where the output ends, once known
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

}  // namespace

struct RandomAccess {
    std::mutex lock;
    std::map<uint64_t, EntryIndex> entries;  // by data offset
    std::list<Segment> cache;                // the most recently used first
    std::map<std::pair<uint64_t, size_t>, std::list<Segment>::iterator> where;  // in `cache`
    uint64_t cached = 0;  // bytes in the cache
    uint64_t most = kDefaultCache;
    // Windows of segments dropped from the cache, to decode the next ones
    // into: memory is taken once, not again for every segment.
    std::vector<std::vector<unsigned char>> spare;
};

RandomAccess* new_random_access() {
    return new (std::nothrow) RandomAccess;
}

void free_random_access(RandomAccess* random) {
    delete random;
}

namespace {

// Decodes the segment that begins at `from` into `segment->window`; sets
// `*next` to the point where it stops and `*ended` when the entry's output
// ends there (its size reached, or its stream exhausted).
Status decode_segment(const Source& source, const Entry& entry, const SeekPoint& from,
                      Segment* segment, SeekPoint* next, bool* ended) {
    // No larger than what is left of the entry: small entries take little.
    const uint64_t left = entry.size - from.out;
    const size_t window_size = kLzssHistory + (left < kSegment ? left : kSegment) + 32;
    std::vector<unsigned char>& held = segment->window;
    held.resize(window_size);
    unsigned char* const window = held.data();
    std::array<unsigned char, kInputChunk> input;
    std::memcpy(window, from.history.data(), kLzssHistory);
    size_t pos = kLzssHistory;
    StreamDecoder d;
    start_stream(&d, source, entry, input.data(), input.size(), from.in, &from.decoder);
    const Fill fill = fill_window(&d, window, window_size, &pos);
    if (fill == Fill::read_failed)
        return Status::read_failed;
    *ended = fill != Fill::full;
    segment->end = pos;
    next->out = from.out + (pos - kLzssHistory);
    next->in = d.offset();
    next->decoder = d.decoder;
    std::memcpy(next->history.data(), window + pos - kLzssHistory, kLzssHistory);
    return Status::ok;
}

SeekPoint first_point(const Entry& entry) {
    SeekPoint p;
    lzss_decoder_init(&p.decoder, entry.size);
    p.history.fill(' ');  // the ring's initial fill
    return p;
}

// Drops the least recently used segment, keeping its window for the next.
// Under `r.lock`.
void drop_last(RandomAccess& r) {
    r.cached -= r.cache.back().cost();
    r.where.erase({r.cache.back().entry, r.cache.back().index});
    if (r.spare.size() < 4)
        r.spare.push_back(std::move(r.cache.back().window));
    r.cache.pop_back();
}

// A segment to decode into, with a window from the spares when there is one.
// Under `r.lock`.
Segment fresh_segment(RandomAccess& r, const Entry& entry, size_t index) {
    Segment s;
    s.entry = entry.data_offset;
    s.index = index;
    if (!r.spare.empty()) {
        s.window = std::move(r.spare.back());
        r.spare.pop_back();
    }
    return s;
}

// Gives back the window of a segment that was not kept. Under `r.lock`.
void give_back(RandomAccess& r, Segment&& segment) {
    if (r.spare.size() < 4)
        r.spare.push_back(std::move(segment.window));
}

// Puts `segment` first in the cache and drops the least recently used ones
// past its size (never the one just put). Under `r.lock`.
const Segment& keep(RandomAccess& r, Segment segment) {
    // Two threads may decode one segment at once: the later copy goes.
    const auto known = r.where.find({segment.entry, segment.index});
    if (known != r.where.end()) {
        give_back(r, std::move(segment));
        r.cache.splice(r.cache.begin(), r.cache, known->second);
        return r.cache.front();
    }
    r.cached += segment.cost();
    r.cache.push_front(std::move(segment));
    r.where[{r.cache.front().entry, r.cache.front().index}] = r.cache.begin();
    while (r.cached > r.most && r.cache.size() > 1)
        drop_last(r);
    return r.cache.front();
}

// Decodes segment `k` of `entry` from its seek point (without the lock, which
// `hold` holds on entry and on return), records the next seek point when `k`
// is the last one known, and keeps the segment in the cache; sets `*found`.
Status decode_and_keep(std::unique_lock<std::mutex>& hold, RandomAccess& r, const Source& source,
                       const Entry& entry, EntryIndex& index, size_t k, const Segment** found) {
    const SeekPoint from = k == 0 ? first_point(entry) : index.later[k - 1];
    Segment segment = fresh_segment(r, entry, k);
    hold.unlock();
    SeekPoint next;
    bool ended = false;
    const Status status = decode_segment(source, entry, from, &segment, &next, &ended);
    hold.lock();
    if (status != Status::ok) {
        give_back(r, std::move(segment));
        return status;
    }
    if (index.points() == k + 1 && !index.ended) {
        if (ended) {
            index.ended = true;
            index.end = next.out;
        } else {
            index.later.push_back(next);
        }
    }
    *found = &keep(r, std::move(segment));
    return Status::ok;
}

Status read_compressed_at(const Source& source, RandomAccess& r, const Entry& entry,
                          uint64_t offset, unsigned char* buffer, size_t size, size_t* got) {
    std::unique_lock<std::mutex> hold(r.lock);
    EntryIndex& index = r.entries[entry.data_offset];
    while (*got < size) {
        const uint64_t at = offset + *got;
        // The segment that holds `at`, decoding the ones before it the
        // first time, which finds their seek points.
        const Segment* found = nullptr;
        while (!index.ended && index.out(index.points() - 1) <= at) {
            const Status status =
                decode_and_keep(hold, r, source, entry, index, index.points() - 1, &found);
            if (status != Status::ok)
                return status;
        }
        if (index.ended && at >= index.end)
            return at >= entry.size ? Status::ok : Status::stream_short;
        const auto it =
            std::upper_bound(index.later.begin(), index.later.end(), at,
                             [](uint64_t value, const SeekPoint& p) { return value < p.out; });
        const size_t k = static_cast<size_t>(it - index.later.begin());
        const uint64_t begin = index.out(k);
        // From the cache, or decoded again from its seek point.
        const auto known = r.where.find({entry.data_offset, k});
        if (known != r.where.end()) {
            r.cache.splice(r.cache.begin(), r.cache, known->second);
            found = &r.cache.front();
        } else {
            const Status status = decode_and_keep(hold, r, source, entry, index, k, &found);
            if (status != Status::ok)
                return status;
        }
        const uint64_t within = at - begin;
        if (within >= found->size())
            return Status::read_failed;  // cannot be: segments are the same every time
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(found->size() - within, size - *got));
        std::memcpy(buffer + *got, found->bytes() + within, n);
        *got += n;
    }
    return Status::ok;
}

}  // namespace

Status Archive::read_at(const Entry& entry, uint64_t offset, void* buffer, size_t size,
                        size_t* got) const {
    *got = 0;
    const Source& source = *impl_->source;
    const uint64_t data = entry.compressed_size != 0 ? entry.compressed_size : entry.size;
    if (entry.data_offset + data > source.length())
        return Status::damaged;
    if (offset >= entry.size)
        return Status::ok;
    if (size > entry.size - offset)
        size = static_cast<size_t>(entry.size - offset);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    if (entry.compressed_size == 0) {
        *got = source.read_at(entry.data_offset + offset, out, size);
        return *got == size ? Status::ok : Status::read_failed;
    }
    RandomAccess* r = impl_->random;
    if (!r)
        return Status::no_memory;
    try {
        return read_compressed_at(source, *r, entry, offset, out, size, got);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
}

uint64_t Archive::cache_size() const {
    RandomAccess* r = impl_->random;
    if (!r)
        return 0;
    std::lock_guard<std::mutex> hold(r->lock);
    return r->most;
}

void Archive::set_cache_size(uint64_t bytes) {
    RandomAccess* r = impl_->random;
    if (!r)
        return;
    std::lock_guard<std::mutex> hold(r->lock);
    r->most = bytes;
    while (r->cached > r->most && !r->cache.empty())
        drop_last(*r);
}

}  // namespace quarnix
