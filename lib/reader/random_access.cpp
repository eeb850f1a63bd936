// Reads at any offset of a compressed entry. An LZSS decoder's whole state
// at any point is its last 4096 bytes of output, the stream's position and
// the flag bits in hand, so a seek point costs about 4 KiB. Decoding an
// entry from a seek point gives a segment of a little over 256 KiB and, where
// it stops, the next seek point; segments are the unit of the cache, and the
// same point always gives the same segment.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/lzss_skip.h"
#include "quarnix/crc32.h"
#include "quarnix/lzss.h"
#include "reader/archive_impl.h"
#include "reader/parallel_decode.h"

namespace quarnix {

namespace {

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
bool trusted_ring(const SeekPoint& p) {
    return !p.history.empty() && !p.saved_ring;
}

// True when decoding reached `b` where `a` says: the same place in the
// output and in the stream, with the same decoder state.
bool same_place(const SeekPoint& a, const SeekPoint& b) {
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

}  // namespace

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

SeekPoint first_point(const Entry& entry) {
    SeekPoint p;
    lzss_decoder_init(&p.decoder, entry.size);
    p.history.assign(kLzssHistory, ' ');  // the ring's initial fill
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

// Drops the seek points from later[k] on: decoding contradicted them.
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

// The decode ahead: a sequential reader of a large entry gets its bytes at
// the pace of the decoder in pieces. Its output is cut into the segments
// that decoding from each seek point gives, found by passing over the
// stream's flags and lengths alone, so that the points, their rings and the
// segments are those of the one-thread path, whatever the threads.

// Decoded ahead of the readers at most; past it the decode ahead waits.
constexpr uint64_t kAheadBytes = uint64_t{4} << 20;
// For the pieces in flight.
constexpr uint64_t kAheadPieces = uint64_t{16} << 20;
// A decode ahead that nobody read from for this long, with no room left,
// ends: its reader stopped.
constexpr auto kAheadIdle = std::chrono::seconds(2);

// One decode ahead at a time in the process, so that its memory and
// threads stay bounded whatever the number of archives.
std::atomic<bool> ahead_in_use{false};

// As fill_window, over the stream alone: advances `*d` to where decoding
// into `room` bytes would stop, adding the bytes it would give to `*n`.
Fill skip_window(StreamDecoder* d, size_t room, size_t* n) {
    const Entry& entry = *d->entry;
    for (;;) {
        if (d->in == d->in_end) {
            if (d->read >= entry.compressed_size)
                return Fill::ended;
            const uint64_t left = entry.compressed_size - d->read;
            const size_t want = left < d->input_size ? static_cast<size_t>(left) : d->input_size;
            if (d->source->read_at(entry.data_offset + d->read, d->input, want) != want)
                return Fill::read_failed;
            d->in = d->input;
            d->in_end = d->input + want;
            d->read += want;
        }
        *n += lzss_skip_window(&d->decoder, room - *n, &d->in, d->in_end);
        if (d->decoder.remaining == 0)
            return Fill::done;
        if (room - *n < 18)
            return Fill::full;
    }
}

// Where a segment ends, as decoding from its seek point finds it.
struct SegmentEnd {
    size_t size = 0;     // its bytes
    bool ended = false;  // the entry's output ends with it
    SeekPoint next;      // where it ends, without the ring
};

// The pass over the stream's flags and lengths, on a thread of its own a
// little ahead of the pieces: where each segment from a seek point on ends.
class SegmentEnds {
  public:
    SegmentEnds(const Source& source, const Entry& entry, const SeekPoint& from) : entry_(entry) {
        start_stream(&skip_, source, entry_, input_.data(), input_.size(), from.in, &from.decoder);
        out_ = from.out;
    }
    ~SegmentEnds() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Starts the pass; false when no thread can be had.
    bool start() {
        try {
            thread_ = std::thread([this] { pass(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // The next segment's end, in order; false when the stream cannot be read.
    bool next(SegmentEnd* end) {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return !ends_.empty() || failed_; });
        if (ends_.empty())
            return false;
        *end = std::move(ends_.front());
        ends_.pop_front();
        wake_.notify_all();
        return true;
    }

  private:
    static constexpr size_t kMostAhead = 64;

    void pass() {
        for (;;) {
            SegmentEnd end;
            const uint64_t left = entry_.size - out_;
            const size_t room = (left < kSegment ? static_cast<size_t>(left) : kSegment) + 32;
            const Fill fill = skip_window(&skip_, room, &end.size);
            std::unique_lock<std::mutex> hold(lock_);
            if (fill == Fill::read_failed) {
                failed_ = true;
                wake_.notify_all();
                return;
            }
            end.ended = fill != Fill::full;
            end.next.out = out_ + end.size;
            end.next.in = skip_.offset();
            end.next.decoder = skip_.decoder;
            out_ = end.next.out;
            const bool last = end.ended;
            wake_.wait(hold, [this] { return ends_.size() < kMostAhead || stop_; });
            if (stop_)
                return;
            ends_.push_back(std::move(end));
            wake_.notify_all();
            if (last)
                return;
        }
    }

    const Entry entry_;
    std::array<unsigned char, kInputChunk> input_;
    StreamDecoder skip_;
    uint64_t out_ = 0;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<SegmentEnd> ends_;
    bool failed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class AheadRun {
  public:
    AheadRun(RandomAccess& r, const Source& source, const Entry& entry, SeekPoint from, size_t k)
        : r_(r),
          source_(source),
          entry_(entry),
          ends_(source, entry_, from),
          cur_(std::move(from)),
          k_(k) {}

    // Decodes on `threads` threads until the entry ends, a read fails or
    // the decode ahead is stopped.
    void run(const PieceSettings& settings) {
        Status status = Status::no_memory;
        if (ends_.start() && begin_segment()) {
            uint32_t crc = 0;
            uint64_t produced = 0;
            try {
                status = read_in_pieces(
                    source_, entry_, settings,
                    [this](const unsigned char* data, size_t size) { return take(data, size); },
                    &crc, &produced);
            } catch (const std::bad_alloc&) {
                status = Status::no_memory;
            }
        }
        // The one-thread path goes on where this one did not reach the end:
        // from the last point, after a failure, so that it is told as usual.
        // A decode ahead that was stopped may start again; one that failed,
        // or whose pass disagreed with the pieces (which cannot be), not.
        const bool stopped = status == Status::invalid_argument && !failed_;
        std::lock_guard<std::mutex> hold(r_.lock);
        EntryIndex& index = r_.entries[entry_.data_offset];
        if (!index.ended && !stopped)
            index.no_ahead = true;
    }

  private:
    // Takes where the segment from `cur_` ends and starts its window; false
    // when the stream cannot be read.
    bool begin_segment() {
        SegmentEnd end;
        if (!ends_.next(&end)) {
            failed_ = true;
            return false;
        }
        size_ = end.size;
        ended_ = end.ended;
        next_ = std::move(end.next);
        const uint64_t left = entry_.size - cur_.out;
        const size_t room = (left < kSegment ? static_cast<size_t>(left) : kSegment) + 32;
        {
            std::lock_guard<std::mutex> hold(r_.lock);
            segment_ = fresh_segment(r_, entry_, k_);
        }
        segment_.window.resize(kLzssHistory + room);
        std::memcpy(segment_.window.data(), cur_.history.data(), kLzssHistory);
        filled_ = 0;
        return size_ > 0 || finish();
    }

    // The sink of the pieces: output before `cur_` is passed over (it was
    // decoded before), the rest fills segment after segment.
    bool take(const unsigned char* data, size_t size) {
        while (size > 0) {
            if (done_) {
                failed_ = true;  // more than the pass found: cannot be
                return false;
            }
            if (handed_ < cur_.out) {
                const uint64_t skip = std::min<uint64_t>(cur_.out - handed_, size);
                handed_ += skip;
                data += skip;
                size -= static_cast<size_t>(skip);
                continue;
            }
            const size_t n = std::min(size, size_ - filled_);
            std::memcpy(segment_.window.data() + kLzssHistory + filled_, data, n);
            filled_ += n;
            handed_ += n;
            data += n;
            size -= n;
            if (filled_ == size_ && !finish())
                return false;
        }
        return true;
    }

    // Publishes the full segment and its end's seek point, once there is
    // room ahead of the readers, and begins the next; false when the decode
    // ahead is to end.
    bool finish() {
        segment_.end = kLzssHistory + size_;
        const uint32_t crc = crc32_update(0, segment_.bytes(), size_);
        if (!ended_) {
            const unsigned char* end = segment_.window.data() + segment_.end;
            next_.history.assign(end - kLzssHistory, end);
        }
        {
            std::unique_lock<std::mutex> hold(r_.lock);
            Ahead& a = r_.ahead;
            while (!a.stop && a.bytes >= kAheadBytes && a.waiting == 0) {
                const uint64_t taken = a.taken;
                if (r_.moved.wait_for(hold, kAheadIdle) == std::cv_status::timeout &&
                    a.taken == taken && a.waiting == 0)
                    a.stop = true;
            }
            // A reader waits further on: the oldest go to the cache.
            while (!a.stop && a.bytes >= kAheadBytes && !a.segments.empty()) {
                a.bytes -= a.segments.front().cost();
                keep(r_, std::move(a.segments.front()));
                a.segments.pop_front();
                ++a.first;
            }
            EntryIndex& index = r_.entries[entry_.data_offset];
            // A read that was decoding here on its own thread when this
            // began may have found the same end first.
            const bool next_known =
                index.points() > k_ + 1 && !ended_ && same_place(index.later[k_], next_);
            const bool end_known =
                index.ended && index.points() == k_ + 1 && ended_ && index.end == next_.out;
            if (a.stop || index.imported || index.points() < k_ + 1 ||
                (!next_known && !end_known && (index.ended || index.points() != k_ + 1))) {
                give_back(r_, std::move(segment_));
                return false;
            }
            if (k_ > 0) {
                index.later[k_ - 1].segment_crc = crc;
                index.later[k_ - 1].has_crc = true;
            }
            if (ended_) {
                index.ended = true;
                index.end = next_.out;
            } else if (!next_known) {
                index.later.push_back(next_);
            }
            if (a.segments.empty())
                a.first = k_;
            a.bytes += segment_.cost();
            a.segments.push_back(std::move(segment_));
        }
        r_.moved.notify_all();
        if (ended_) {
            done_ = true;
            return true;
        }
        cur_ = std::move(next_);
        ++k_;
        return begin_segment();
    }

    RandomAccess& r_;
    const Source& source_;
    const Entry entry_;
    SegmentEnds ends_;
    SeekPoint cur_;  // where the segment being filled begins
    size_t k_;       // its index
    Segment segment_;
    size_t size_ = 0;  // its bytes
    bool ended_ = false;
    SeekPoint next_;  // where it ends
    size_t filled_ = 0;
    uint64_t handed_ = 0;  // output of the pieces so far
    bool done_ = false;    // the last segment went out
    bool failed_ = false;
};

// Starts a decode ahead of `entry` from the last seek point, `index`'s,
// where it is worth it and nothing else holds one; under `hold`. True when
// it started.
bool start_ahead(const Archive::Impl& impl, RandomAccess& r, const Entry& entry,
                 EntryIndex& index) {
    const Source& source = *impl.source;
    if (entry.compressed_size < impl.pieces_from || source.sequential() || index.imported ||
        index.no_ahead || index.ended || r.ahead.running)
        return false;
    // The pieces decode from the stream's start: what is decoded already
    // is passed over, worth it while it is no more than what is left.
    const uint64_t decoded = index.out(index.points() - 1);
    if (decoded > entry.size - decoded)
        return false;
    bool free = false;
    if (!ahead_in_use.compare_exchange_strong(free, true))
        return false;
    SpareThreads& spare = const_cast<Archive::Impl&>(impl).spare;
    const int helpers = spare.take(256);
    if (helpers == 0) {
        ahead_in_use.store(false);
        return false;
    }
    // The thread of a decode ahead that ended takes the lock no more.
    if (r.ahead.thread.joinable())
        r.ahead.thread.join();
    const size_t k = index.points() - 1;
    PieceSettings settings;
    settings.piece = impl.piece;
    settings.threads = helpers + 1;
    settings.memory = kAheadPieces;
    r.ahead.entry = entry.data_offset;
    r.ahead.segments.clear();
    r.ahead.bytes = 0;
    r.ahead.first = k;
    r.ahead.stop = false;
    r.ahead.running = true;
    try {
        auto run = std::make_shared<AheadRun>(r, source, entry,
                                              k == 0 ? first_point(entry) : index.later[k - 1], k);
        r.ahead.thread = std::thread([&r, &spare, run, settings, helpers] {
            run->run(settings);
            spare.give(helpers);
            ahead_in_use.store(false);
            {
                std::lock_guard<std::mutex> hold(r.lock);
                // What was not read goes to the cache.
                for (Segment& s : r.ahead.segments)
                    keep(r, std::move(s));
                r.ahead.segments.clear();
                r.ahead.bytes = 0;
                r.ahead.running = false;
            }
            r.moved.notify_all();
        });
    } catch (const std::exception&) {
        r.ahead.running = false;
        spare.give(helpers);
        ahead_in_use.store(false);
        return false;
    }
    return true;
}

// Segment `k` of `entry` from what the decode ahead published, moving it and
// those before it to the cache; null when it holds no such segment. Under
// `r.lock`.
const Segment* from_ahead(RandomAccess& r, const Entry& entry, size_t k) {
    Ahead& a = r.ahead;
    if (a.entry != entry.data_offset || a.segments.empty() || k < a.first ||
        k >= a.first + a.segments.size())
        return nullptr;
    const Segment* found = nullptr;
    while (a.first <= k) {
        a.bytes -= a.segments.front().cost();
        found = &keep(r, std::move(a.segments.front()));
        a.segments.pop_front();
        ++a.first;
    }
    ++a.taken;
    r.moved.notify_all();
    return found;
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

namespace {

constexpr size_t kExportedPoint = 28;  // out, in, flags, items, pending
constexpr size_t kExportedHead = 13;   // count, ended, end
// Rings are compressed this many at a time: enough for the encoder to find
// what they share, little enough for its working memory.
constexpr size_t kRingsPerGroup = 64;
constexpr size_t kGroupLength = 4;  // before each group's stream

void put_le(std::string* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

std::string Archive::export_seek_points(const Entry& entry) const {
    std::string out;
    RandomAccess* r = impl_->random;
    if (!r || entry.compressed_size == 0)
        return out;
    try {
        std::lock_guard<std::mutex> hold(r->lock);
        const auto found = r->entries.find(entry.data_offset);
        if (found == r->entries.end() || found->second.later.empty())
            return out;
        const EntryIndex& index = found->second;
        out.reserve(kExportedHead + index.later.size() * kExportedPoint);
        put_le(&out, index.later.size(), 4);
        put_le(&out, index.ended ? 1 : 0, 1);
        put_le(&out, index.end, 8);
        for (const SeekPoint& p : index.later) {
            put_le(&out, p.out, 8);
            put_le(&out, p.in, 8);
            put_le(&out, p.decoder.flags, 4);
            put_le(&out, p.decoder.items, 4);
            put_le(&out, static_cast<uint32_t>(p.decoder.pending), 4);
        }
        // Then which points have their ring, and those rings, compressed.
        // A ring goes with the CRC-32 of the segment it begins, which an
        // import checks before any byte decoded from the ring is used.
        std::vector<const SeekPoint*> ringed;
        for (const SeekPoint& p : index.later) {
            const bool kept = !p.history.empty() && p.has_crc;
            out.push_back(kept ? '\1' : '\0');
            if (kept)
                ringed.push_back(&p);
        }
        for (const SeekPoint* p : ringed)
            put_le(&out, p->segment_crc, 4);
        std::vector<unsigned char> rings;
        std::vector<unsigned char> packed;
        for (size_t first = 0; first < ringed.size(); first += kRingsPerGroup) {
            const size_t count = std::min(kRingsPerGroup, ringed.size() - first);
            rings.clear();
            for (size_t i = first; i < first + count; ++i)
                rings.insert(rings.end(), ringed[i]->history.begin(), ringed[i]->history.end());
            packed.resize(static_cast<size_t>(lzss_compress_bound(rings.size())));
            const uint64_t length =
                lzss_compress(packed.data(), packed.size(), rings.data(), rings.size(), 1);
            if (length == 0)
                return std::string();
            put_le(&out, length, kGroupLength);
            out.append(reinterpret_cast<const char*>(packed.data()), static_cast<size_t>(length));
        }
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

namespace {

// Gives the points of `index` the rings that follow them in an exported list
// (`bytes[0, size)`, from the flags on); false when they cannot be the
// rings of those points.
bool import_rings(const unsigned char* bytes, size_t size, EntryIndex* index) {
    const size_t count = index->later.size();
    if (size < count)
        return false;
    std::vector<SeekPoint*> ringed;
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] > 1)
            return false;
        if (bytes[i] == 1)
            ringed.push_back(&index->later[i]);
    }
    size_t at = count;
    if ((size - at) / 4 < ringed.size())
        return false;
    for (SeekPoint* p : ringed) {
        p->segment_crc = static_cast<uint32_t>(get_le(bytes + at, 4));
        p->has_crc = true;
        at += 4;
    }
    std::vector<unsigned char> rings;
    for (size_t first = 0; first < ringed.size(); first += kRingsPerGroup) {
        const size_t in_group = std::min(kRingsPerGroup, ringed.size() - first);
        if (size - at < kGroupLength)
            return false;
        const uint64_t length = get_le(bytes + at, kGroupLength);
        at += kGroupLength;
        if (length == 0 || length > size - at)
            return false;
        rings.resize(in_group * kLzssHistory);
        if (unlzss(rings.data(), static_cast<uint32_t>(rings.size()), bytes + at,
                   static_cast<uint32_t>(length)) != rings.size())
            return false;
        at += static_cast<size_t>(length);
        for (size_t i = 0; i < in_group; ++i) {
            const unsigned char* ring = rings.data() + i * kLzssHistory;
            ringed[first + i]->history.assign(ring, ring + kLzssHistory);
            ringed[first + i]->saved_ring = true;
        }
    }
    return at == size;
}

}  // namespace

Status Archive::import_seek_points(const Entry& entry, const void* data, size_t size) {
    RandomAccess* r = impl_->random;
    if (!r)
        return Status::no_memory;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (entry.compressed_size == 0 || size < kExportedHead)
        return Status::invalid_argument;
    const uint64_t count = get_le(bytes, 4);
    const uint64_t ended = get_le(bytes + 4, 1);
    const uint64_t end = get_le(bytes + 5, 8);
    // A list without rings (as earlier versions wrote it) ends after its
    // points; one with rings goes on with them.
    if (count == 0 || ended > 1 || count > (size - kExportedHead) / kExportedPoint)
        return Status::invalid_argument;
    const size_t points_end = kExportedHead + static_cast<size_t>(count) * kExportedPoint;
    try {
        EntryIndex index;
        index.later.reserve(count);
        uint64_t out = 0;
        uint64_t in = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const unsigned char* f = bytes + kExportedHead + i * kExportedPoint;
            SeekPoint p;
            p.out = get_le(f, 8);
            p.in = get_le(f + 8, 8);
            p.decoder.flags = static_cast<uint32_t>(get_le(f + 16, 4));
            p.decoder.items = static_cast<uint32_t>(get_le(f + 20, 4));
            p.decoder.pending = static_cast<int32_t>(static_cast<uint32_t>(get_le(f + 24, 4)));
            p.decoder.produced = p.out;
            // Each segment as decoding makes it: a little over kSegment of
            // output, its stream further on, a decoder state there can be.
            const bool placed = p.out > out + kSegment && p.out <= out + kSegment + 32 &&
                                p.out < entry.size && p.in > in && p.in <= entry.compressed_size;
            if (!placed || p.decoder.items > 8 || p.decoder.flags >= (1u << p.decoder.items) ||
                p.decoder.pending < -1 || p.decoder.pending > 255)
                return Status::invalid_argument;
            p.decoder.remaining = entry.size - p.out;
            out = p.out;
            in = p.in;
            index.later.push_back(std::move(p));
        }
        if (ended == 1 && (end <= out || end > entry.size))
            return Status::invalid_argument;
        index.ended = ended == 1;
        index.end = index.ended ? end : 0;
        if (size > points_end && !import_rings(bytes + points_end, size - points_end, &index))
            return Status::invalid_argument;
        std::lock_guard<std::mutex> hold(r->lock);
        EntryIndex& known = r->entries[entry.data_offset];
        // What decoding found already stays, and so do its segments.
        if (known.later.size() >= index.later.size())
            return Status::ok;
        drop_points_from(*r, entry, known, 0);
        Ahead& ahead = r->ahead;
        if (ahead.running && ahead.entry == entry.data_offset) {
            // Its segments follow the points that go.
            ahead.stop = true;
            for (Segment& s : ahead.segments)
                give_back(*r, std::move(s));
            ahead.segments.clear();
            ahead.bytes = 0;
        }
        index.imported = true;
        index.no_ahead = known.no_ahead;
        known = std::move(index);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
    r->moved.notify_all();
    return Status::ok;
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
