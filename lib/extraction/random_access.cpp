// Reads at any offset of a compressed entry. An LZSS decoder's whole state
// at any point is its last 4096 bytes of output, the stream's position and
// the flag bits in hand, so a seek point costs about 4 KiB. Decoding an
// entry from a seek point gives a segment of a little over 1 MiB and, where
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

constexpr size_t kSegment = 1 << 20;  // output a segment holds, at least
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
    std::vector<SeekPoint> points;  // points[k] begins segment k
    bool ended = false;             // the last segment is known
    uint64_t end = 0;               // where the output ends, once known
};

struct Segment {
    uint64_t entry;  // the entry's data offset
    size_t index;
    std::vector<unsigned char> bytes;
};

}  // namespace

struct RandomAccess {
    std::mutex lock;
    std::map<uint64_t, EntryIndex> entries;  // by data offset
    std::list<Segment> cache;                // the most recently used first
    uint64_t cached = 0;                     // bytes in the cache
    uint64_t most = kDefaultCache;
};

RandomAccess* new_random_access() {
    return new (std::nothrow) RandomAccess;
}

void free_random_access(RandomAccess* random) {
    delete random;
}

namespace {

// Decodes the segment that begins at `from` into `*bytes`; sets `*next` to
// the point where it stops and `*ended` when the entry's output ends there
// (its size reached, or its stream exhausted).
Status decode_segment(const Source& source, const Entry& entry, const SeekPoint& from,
                      std::vector<unsigned char>* bytes, SeekPoint* next, bool* ended) {
    const size_t window_size = kLzssHistory + kSegment + 32;
    std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[window_size]);
    std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[kInputChunk]);
    if (!window || !input)
        return Status::no_memory;
    std::memcpy(window.get(), from.history.data(), kLzssHistory);
    size_t pos = kLzssHistory;
    LzssDecoder decoder = from.decoder;
    uint64_t in_at = from.in;  // stream offset of input[0]
    const unsigned char* in = input.get();
    const unsigned char* in_end = in;
    *ended = false;
    for (;;) {
        if (in == in_end) {
            in_at += static_cast<uint64_t>(in_end - input.get());
            if (in_at >= entry.compressed_size) {
                *ended = true;  // the stream is exhausted
                break;
            }
            const uint64_t left = entry.compressed_size - in_at;
            const size_t want = left < kInputChunk ? static_cast<size_t>(left) : kInputChunk;
            if (source.read_at(entry.data_offset + in_at, input.get(), want) != want)
                return Status::read_failed;
            in = input.get();
            in_end = in + want;
        }
        lzss_decode_window(&decoder, window.get(), window_size, &pos, &in, in_end);
        if (decoder.remaining == 0) {
            *ended = true;
            break;
        }
        if (window_size - pos < 18)
            break;
    }
    const size_t produced = pos - kLzssHistory;
    bytes->assign(window.get() + kLzssHistory, window.get() + pos);
    next->out = from.out + produced;
    next->in = in_at + static_cast<uint64_t>(in - input.get());
    next->decoder = decoder;
    std::memcpy(next->history.data(), window.get() + pos - kLzssHistory, kLzssHistory);
    return Status::ok;
}

SeekPoint first_point(const Entry& entry) {
    SeekPoint p;
    lzss_decoder_init(&p.decoder, entry.size);
    p.history.fill(' ');  // the ring's initial fill
    return p;
}

// Puts `segment` first in the cache and drops the least recently used ones
// past its size (never the one just put). Under `r.lock`.
const std::vector<unsigned char>& keep(RandomAccess& r, Segment segment) {
    r.cached += segment.bytes.size();
    r.cache.push_front(std::move(segment));
    while (r.cached > r.most && r.cache.size() > 1) {
        r.cached -= r.cache.back().bytes.size();
        r.cache.pop_back();
    }
    return r.cache.front().bytes;
}

Status read_compressed_at(const Source& source, RandomAccess& r, const Entry& entry,
                          uint64_t offset, unsigned char* buffer, size_t size, size_t* got) {
    std::unique_lock<std::mutex> hold(r.lock);
    EntryIndex& index = r.entries[entry.data_offset];
    if (index.points.empty())
        index.points.push_back(first_point(entry));
    while (*got < size) {
        const uint64_t at = offset + *got;
        // The segment that holds `at`, decoding the ones before it the
        // first time, which finds their seek points.
        while (!index.ended && index.points.back().out <= at) {
            const size_t k = index.points.size() - 1;
            const SeekPoint from = index.points[k];
            hold.unlock();
            Segment segment{entry.data_offset, k, {}};
            SeekPoint next;
            bool ended = false;
            const Status status =
                decode_segment(source, entry, from, &segment.bytes, &next, &ended);
            hold.lock();
            if (status != Status::ok)
                return status;
            if (index.points.size() == k + 1 && !index.ended) {
                if (ended) {
                    index.ended = true;
                    index.end = next.out;
                } else {
                    index.points.push_back(next);
                }
            }
            keep(r, std::move(segment));
        }
        if (index.ended && at >= index.end)
            return at >= entry.size ? Status::ok : Status::stream_short;
        const auto it =
            std::upper_bound(index.points.begin(), index.points.end(), at,
                             [](uint64_t value, const SeekPoint& p) { return value < p.out; });
        const size_t k = static_cast<size_t>(it - index.points.begin()) - 1;
        const uint64_t begin = index.points[k].out;
        // From the cache, or decoded again from its seek point.
        const std::vector<unsigned char>* bytes = nullptr;
        for (auto s = r.cache.begin(); s != r.cache.end(); ++s) {
            if (s->entry == entry.data_offset && s->index == k) {
                r.cache.splice(r.cache.begin(), r.cache, s);
                bytes = &r.cache.front().bytes;
                break;
            }
        }
        if (!bytes) {
            const SeekPoint from = index.points[k];
            hold.unlock();
            Segment segment{entry.data_offset, k, {}};
            SeekPoint next;
            bool ended = false;
            const Status status =
                decode_segment(source, entry, from, &segment.bytes, &next, &ended);
            hold.lock();
            if (status != Status::ok)
                return status;
            bytes = &keep(r, std::move(segment));
        }
        const uint64_t within = at - begin;
        if (within >= bytes->size())
            return Status::read_failed;  // cannot be: segments are the same every time
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(bytes->size() - within, size - *got));
        std::memcpy(buffer + *got, bytes->data() + within, n);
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
    while (r->cached > r->most && !r->cache.empty()) {
        r->cached -= r->cache.back().bytes.size();
        r->cache.pop_back();
    }
}

}  // namespace quarnix
