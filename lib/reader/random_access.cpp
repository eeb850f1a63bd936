// Reads at any offset of a compressed entry. An LZSS decoder's whole state
// at any point is its last 4096 bytes of output, the stream's position and
// the flag bits in hand, so a seek point costs about 4 KiB. Decoding an
// entry from a seek point gives a segment of a little over 256 KiB and, where
// it stops, the next seek point; segments are the unit of the cache, and the
// same point always gives the same segment.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "quarnix/crc32.h"
#include "quarnix/lzss.h"
#include "reader/archive_impl.h"
#include "reader/random_access.h"

namespace quarnix {

RandomAccess* new_random_access() {
    return new (std::nothrow) RandomAccess;
}

void free_random_access(RandomAccess* random) {
    delete random;
}

RandomAccess::~RandomAccess() {
    {
        std::lock_guard<std::mutex> hold(lock);
        ahead.stop = true;
    }
    moved.notify_all();
    if (ahead.thread.joinable())
        ahead.thread.join();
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
    next->history.assign(window + pos - kLzssHistory, window + pos);
    return Status::ok;
}

}  // namespace

SeekPoint first_point(const Entry& entry) {
    SeekPoint p;
    lzss_decoder_init(&p.decoder, entry.size);
    p.history.assign(kLzssHistory, ' ');  // the ring's initial fill
    return p;
}

void drop_last(RandomAccess& r) {
    r.cached -= r.cache.back().cost();
    r.where.erase({r.cache.back().entry, r.cache.back().index});
    if (r.spare.size() < 4)
        r.spare.push_back(std::move(r.cache.back().window));
    r.cache.pop_back();
}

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

void give_back(RandomAccess& r, Segment&& segment) {
    if (r.spare.size() < 4)
        r.spare.push_back(std::move(segment.window));
}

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

void drop_points_from(RandomAccess& r, const Entry& entry, EntryIndex& index, size_t k) {
    index.later.resize(k);
    index.ended = false;
    for (auto it = r.where.lower_bound({entry.data_offset, k + 1});
         it != r.where.end() && it->first.first == entry.data_offset;) {
        Segment& dropped = *it->second;
        r.cached -= dropped.cost();
        give_back(r, std::move(dropped));
        r.cache.erase(it->second);
        it = r.where.erase(it);
    }
}

namespace {

// Decodes the segment that begins at `from` (without the lock, which `hold`
// holds on entry and on return) into a fresh segment of `index` number `k`.
Status decode_unlocked(std::unique_lock<std::mutex>& hold, RandomAccess& r, const Source& source,
                       const Entry& entry, const SeekPoint& from, size_t k, Segment* segment,
                       SeekPoint* next, bool* ended) {
    *segment = fresh_segment(r, entry, k);
    hold.unlock();
    const Status status = decode_segment(source, entry, from, segment, next, ended);
    hold.lock();
    if (status != Status::ok)
        give_back(r, std::move(*segment));
    return status;
}

// Decodes from imported point `o` (later[o - 1], with `ring` in place of its
// own) on to point `k`, checking each point reached against the imported
// one; sets `*ring` to the ring at point `k`. `*agreed` false (and the points
// from the first that disagrees dropped) when decoding did not reach them.
Status decode_across(std::unique_lock<std::mutex>& hold, RandomAccess& r, const Source& source,
                     const Entry& entry, EntryIndex& index, size_t o, size_t k,
                     std::vector<unsigned char>* ring, bool* agreed) {
    *agreed = false;
    SeekPoint from = index.later[o - 1];
    from.history = std::move(*ring);
    for (size_t j = o; j < k; ++j) {
        Segment segment;
        SeekPoint next;
        bool ended = false;
        const Status status =
            decode_unlocked(hold, r, source, entry, from, j, &segment, &next, &ended);
        if (status != Status::ok)
            return status;
        give_back(r, std::move(segment));
        if (index.later.size() < k)
            return Status::ok;  // another thread dropped them meanwhile
        if (ended || !same_place(next, index.later[j])) {
            drop_points_from(r, entry, index, j);
            return Status::ok;
        }
        from = std::move(next);
    }
    *ring = std::move(from.history);
    *agreed = true;
    return Status::ok;
}

// Gives later[k - 1], an imported point, its ring. Decoded from an imported
// point a few segments before, from two rings that differ in every byte,
// the bytes where both runs agree owe nothing to the ring they began with:
// when the last 4 KiB agree, that is the ring. Tried from one, three and
// nine segments before; else decoded on from the nearest point that has a
// ring (the stream's start at worst). Drops the points that decoding
// contradicts. Under `hold`.
Status rebuild_ring(std::unique_lock<std::mutex>& hold, RandomAccess& r, const Source& source,
                    const Entry& entry, EntryIndex& index, size_t k) {
    const size_t base = k - 1;  // the point that begins segment k - 1
    for (size_t depth : {1, 3, 9}) {
        if (depth > base)
            break;
        const size_t o = k - depth;
        bool unknown = true;  // every point from o on still lacks its ring
        for (size_t j = o; j < k && unknown; ++j)
            unknown = !trusted_ring(index.later[j - 1]);
        if (!unknown)
            break;
        std::vector<unsigned char> rings[2];
        for (int fill = 0; fill < 2; ++fill) {
            rings[fill].assign(kLzssHistory, fill == 0 ? 0x00 : 0xFF);
            bool agreed = false;
            const Status status =
                decode_across(hold, r, source, entry, index, o, k, &rings[fill], &agreed);
            if (status != Status::ok || !agreed)
                return status;
        }
        if (rings[0] == rings[1]) {
            index.later[k - 1].history = std::move(rings[0]);
            index.later[k - 1].saved_ring = false;
            index.later[k - 1].has_crc = false;
            return Status::ok;
        }
    }
    // Decoded on from the nearest point with a ring (the stream's start at
    // worst), each segment giving the next point its ring.
    size_t from_point = base;
    while (from_point > 0 && !trusted_ring(index.later[from_point - 1]))
        --from_point;
    for (size_t j = from_point; j < k; ++j) {
        if (index.later.size() < k)
            return Status::ok;
        if (trusted_ring(index.later[j]))
            continue;
        const SeekPoint from = j == 0 ? first_point(entry) : index.later[j - 1];
        Segment segment;
        SeekPoint next;
        bool ended = false;
        const Status status =
            decode_unlocked(hold, r, source, entry, from, j, &segment, &next, &ended);
        if (status != Status::ok)
            return status;
        if (index.later.size() <= j || (j > 0 && !trusted_ring(index.later[j - 1]))) {
            give_back(r, std::move(segment));
            return Status::ok;  // changed meanwhile: the caller looks again
        }
        if (ended || !same_place(next, index.later[j])) {
            give_back(r, std::move(segment));
            drop_points_from(r, entry, index, j);
            return Status::ok;
        }
        index.later[j].history = std::move(next.history);
        index.later[j].saved_ring = false;
        index.later[j].has_crc = false;
        keep(r, std::move(segment));
    }
    return Status::ok;
}

// Decodes segment `k` of `entry` from its seek point (without the lock, which
// `hold` holds on entry and on return), records the next seek point when `k`
// is the last one known (or checks it against the one imported), and keeps
// the segment in the cache; sets `*found`, or leaves it null when the seek
// points changed on the way and the caller must look again.
Status decode_and_keep(std::unique_lock<std::mutex>& hold, RandomAccess& r, const Source& source,
                       const Entry& entry, EntryIndex& index, size_t k, const Segment** found) {
    *found = nullptr;
    if (k > 0 && index.later[k - 1].history.empty()) {
        const size_t before = index.later.size();
        const Status status = rebuild_ring(hold, r, source, entry, index, k);
        if (status != Status::ok || index.later.size() != before ||
            index.later[k - 1].history.empty())
            return status;
    }
    const SeekPoint from = k == 0 ? first_point(entry) : index.later[k - 1];
    Segment segment;
    SeekPoint next;
    bool ended = false;
    const Status status = decode_unlocked(hold, r, source, entry, from, k, &segment, &next, &ended);
    if (status != Status::ok)
        return status;
    if (index.points() < k + 1) {
        give_back(r, std::move(segment));
        return Status::ok;  // dropped meanwhile
    }
    if (k > 0) {
        // Decoded from a ring that was saved, the segment must be the one
        // the ring was saved with; where it is not, the ring is rebuilt.
        SeekPoint& start = index.later[k - 1];
        const uint32_t crc = start.saved_ring || !start.has_crc
                                 ? crc32_update(0, segment.bytes(), segment.size())
                                 : start.segment_crc;
        if (!same_place(from, start)) {
            give_back(r, std::move(segment));
            return Status::ok;  // changed meanwhile: the caller looks again
        }
        if (start.saved_ring && (!start.has_crc || crc != start.segment_crc)) {
            start.history.clear();
            start.saved_ring = false;
            start.has_crc = false;
            give_back(r, std::move(segment));
            return Status::ok;  // the caller looks again
        }
        start.saved_ring = false;
        start.segment_crc = crc;
        start.has_crc = true;
    }
    if (index.points() > k + 1) {
        // An imported point follows: decoding must reach it.
        SeekPoint& known = index.later[k];
        if (ended || !same_place(next, known)) {
            drop_points_from(r, entry, index, k);
        } else if (known.history.empty() || known.saved_ring) {
            // Decoding reached it: its ring is what decoding gives.
            known.history = std::move(next.history);
            known.saved_ring = false;
        }
    }
    if (index.points() == k + 1 && !index.ended) {
        if (ended) {
            index.ended = true;
            index.end = next.out;
        } else {
            index.later.push_back(std::move(next));
        }
    } else if (index.ended && index.points() == k + 1 && (!ended || index.end != next.out)) {
        drop_points_from(r, entry, index, k);
        give_back(r, std::move(segment));
        return Status::ok;
    }
    *found = &keep(r, std::move(segment));
    return Status::ok;
}

Status read_compressed_at(const Archive::Impl& impl, RandomAccess& r, const Entry& entry,
                          uint64_t offset, unsigned char* buffer, size_t size, size_t* got) {
    const Source& source = *impl.source;
    std::unique_lock<std::mutex> hold(r.lock);
    EntryIndex& index = r.entries[entry.data_offset];
    while (*got < size) {
        const uint64_t at = offset + *got;
        // The segment that holds `at`, decoding the ones before it the
        // first time, which finds their seek points: a decode ahead in
        // pieces for a large entry, else one segment after another here.
        const Segment* found = nullptr;
        while (!index.ended && index.out(index.points() - 1) <= at) {
            if (r.ahead.running && r.ahead.entry == entry.data_offset) {
                ++r.ahead.waiting;
                r.moved.wait(hold);
                --r.ahead.waiting;
                continue;
            }
            if (start_ahead(impl, r, entry, index))
                continue;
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
        // From the cache or the decode ahead, or decoded again from its seek
        // point.
        const auto known = r.where.find({entry.data_offset, k});
        if (known != r.where.end()) {
            r.cache.splice(r.cache.begin(), r.cache, known->second);
            found = &r.cache.front();
        } else if ((found = from_ahead(r, entry, k)) == nullptr) {
            const Status status = decode_and_keep(hold, r, source, entry, index, k, &found);
            if (status != Status::ok)
                return status;
            if (!found)
                continue;  // the seek points changed: look again
        }
        const uint64_t within = at - index.out(k);
        if (within >= found->size())
            return Status::read_failed;  // cannot be: segments are the same every time
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(found->size() - within, size - *got));
        std::memcpy(buffer + *got, found->bytes() + within, n);
        *got += n;
    }
    return Status::ok;
}

// Decodes all of the compressed `entry` (at most kSegment bytes) into
// `buffer`; sets `*got`.
Status read_whole(const Source& source, const Entry& entry, unsigned char* buffer, size_t* got) {
    std::vector<unsigned char> stream(entry.compressed_size);
    if (source.read_at(entry.data_offset, stream.data(), stream.size()) != stream.size())
        return Status::read_failed;
    *got = unlzss(buffer, entry.size, stream.data(), entry.compressed_size);
    return *got == entry.size ? Status::ok : Status::stream_short;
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
        // A small entry read whole (as a file is, the first time) is decoded
        // straight into `buffer`: no segment, no cache, no lock.
        if (offset == 0 && size == entry.size && entry.size <= kSegment)
            return read_whole(source, entry, out, got);
        return read_compressed_at(*impl_, *r, entry, offset, out, size, got);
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
