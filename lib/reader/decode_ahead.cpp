// The decode ahead: a sequential reader of a large entry gets its bytes at
// the pace of the decoder in pieces. Its output is cut into the segments
// that decoding from each seek point gives, found by passing over the
// stream's flags and lengths alone, so that the points, their rings and the
// segments are those of the one-thread path, whatever the threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "codec/lzss_skip.h"
#include "quarnix/crc32.h"
#include "reader/parallel_decode.h"
#include "reader/random_access.h"

namespace quarnix {

namespace {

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

}  // namespace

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

}  // namespace quarnix
