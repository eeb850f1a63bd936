// Each piece passes through these stages, on whichever thread is free:
// read and parsed from its own first byte (any order); located, where the
// true parse from the piece before meets that parse (in order, cheap);
// decoded with what it owes to the output before it left open (any order);
// resolved and its CRC-32 taken once the 4096 bytes before it are known,
// which is as soon as the piece before is decoded unless what it owes to its
// own predecessor reaches its last 4096 bytes (any order); handed out by the
// calling thread (in order). Only a bounded
// window of pieces is in flight, so memory does not grow with the entry.
//
// Where nothing takes the bytes but the CRC-32 (an empty sink), a piece
// keeps only its start, up to where it owes nothing to the output before
// it; the rest is decoded through a small window of the thread's and its
// CRC-32 taken as it passes, to be joined to the start's once that is
// filled in. Pieces can then be long for the same memory, and each gives
// its buffers back as soon as its CRC-32 is known. A piece whose
// start goes on owing is decoded whole through the window once the piece
// before is known.
#include "reader/parallel_decode.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "codec/lzss_pieces.h"
#include "quarnix/crc32.h"
#include "quarnix/lzss.h"

namespace quarnix {

namespace {

// A group is at most 17 bytes, so the groups that begin in a piece end
// within this many bytes past it.
constexpr size_t kGroupReach = 16;
// The true parse meets a piece's own within a few groups as a rule; within
// this many bytes it is looked for, past them the piece is parsed again.
constexpr size_t kSyncSpan = 16 << 10;
constexpr size_t kMostWindow = 1 << 20;
constexpr size_t kKeptOwed = 1 << 18;
// Without a sink: about the most of a piece's start that is kept (and at
// most twice its stream bytes), and the window each thread decodes the rest
// through (after 4096 bytes of history).
constexpr size_t kMostStart = 1 << 20;
constexpr size_t kCheckWindow = kLzssHistory + (256 << 10);

enum class Stage { reading, read, located, decoding, decoded, resolving, ready };

struct Piece {
    uint64_t from = 0, to = 0;  // its stretch of the stream
    std::unique_ptr<unsigned char[]> input;
    size_t input_size = 0;
    size_t input_capacity = 0;
    LzssScan scan;
    Stage stage = Stage::reading;
    size_t start = 0, end = 0;  // its true first group and the next piece's, in `input`
    uint64_t offset = 0;        // output before it
    uint64_t size = 0;          // output it gives, once located
    std::unique_ptr<unsigned char[]> out;
    size_t out_capacity = 0;
    size_t produced = 0;
    // Without a sink: the output kept in `out` (its start) and the CRC-32 of
    // what came after it; `late` when the whole piece is to be decoded once
    // the piece before is known.
    size_t kept = 0;
    uint32_t rest_crc = 0;
    bool late = false;
    std::vector<LzssOwed> owed;
    unsigned char before[kLzssHistory];  // the output before it, once resolving
    unsigned char after[kLzssHistory];   // the last output through its end
    bool after_known = false;
    uint32_t crc = 0;
    bool holds_buffers = false;  // `input`, `out` and `owed`, from the run's pool
};

// A piece's buffers while no piece holds them.
struct PieceBuffers {
    std::unique_ptr<unsigned char[]> input;
    size_t input_capacity = 0;
    std::unique_ptr<unsigned char[]> out;
    size_t out_capacity = 0;
    std::vector<LzssOwed> owed;
};

void swap_buffers(Piece& p, PieceBuffers& b) {
    std::swap(p.input, b.input);
    std::swap(p.input_capacity, b.input_capacity);
    std::swap(p.out, b.out);
    std::swap(p.out_capacity, b.out_capacity);
    p.owed.swap(b.owed);
}

class PieceRun {
  public:
    PieceRun(const Source& source, const Entry& entry, const PieceSettings& settings,
             const Sink& sink)
        : source_(source), entry_(entry), settings_(settings), sink_(sink), check_only_(!sink) {
        std::memset(handed_after_, ' ', sizeof handed_after_);  // the ring's initial fill
    }

    Status run(uint32_t* crc, uint64_t* produced) {
        // Every piece's buffers are had here, on the calling thread, and
        // passed from piece to piece: memory that threads free and take again
        // would stay with the allocator's arenas of each.
        const uint64_t pieces = entry_.compressed_size / settings_.piece + 1;
        const uint64_t fit = settings_.memory / footprint();
        uint64_t most = 2 * static_cast<uint64_t>(settings_.threads) + 2;
        most = most < pieces ? most : pieces;
        // Without a sink a piece gives its buffers back once its CRC-32 is
        // known, so that pieces done behind a slow one hold no memory: more
        // of them than there are buffers may be in flight.
        uint64_t sets = most < fit ? most : fit;
        if (!check_only_)
            most = sets;
        try {
            for (uint64_t i = 0; i < sets || i == 0; ++i) {
                PieceBuffers made;
                // Room for the most output a piece can give: pages that are
                // never written take no memory.
                if (!grow(made.input, &made.input_capacity, settings_.piece + kGroupReach) ||
                    !grow(made.out, &made.out_capacity, out_room() + 32))
                    break;
                made.owed.reserve(kKeptOwed / 8);
                buffers_.push_back(std::move(made));
            }
            for (uint64_t i = 0; i < most || i == 0; ++i) {
                std::unique_ptr<Piece> made(new (std::nothrow) Piece);
                if (!made)
                    break;
                made->scan.starts.reserve(kSyncSpan / 9 + 1);
                made->scan.halfway.reserve(kSyncSpan / 9 + 1);
                spare_.push_back(std::move(made));
            }
        } catch (const std::bad_alloc&) {
        }
        if (spare_.empty() || buffers_.empty())
            return Status::no_memory;
        // Each thread's window, had here as well.
        std::vector<std::unique_ptr<unsigned char[]>> windows;
        try {
            for (int t = 0; check_only_ && t < settings_.threads; ++t) {
                std::unique_ptr<unsigned char[]> w(new (std::nothrow) unsigned char[kCheckWindow]);
                if (!w)
                    break;
                windows.push_back(std::move(w));
            }
        } catch (const std::bad_alloc&) {
        }
        if (check_only_ && windows.empty())
            return Status::no_memory;
        const size_t threads = check_only_ ? windows.size() : size_t(settings_.threads);
        std::vector<std::thread> helpers;
        try {
            helpers.reserve(threads);
            for (size_t t = 1; t < threads; ++t) {
                unsigned char* window = check_only_ ? windows[t].get() : nullptr;
                helpers.emplace_back([this, window] { work(false, window); });
            }
        } catch (const std::exception&) {
            // Fewer threads: the same bytes, later.
        }
        // Where two threads or more decode, the caller only hands out: a
        // sink that writes is then never kept waiting by a piece that the
        // caller took on.
        caller_decodes_ = check_only_ || helpers.size() < 2;
        work(true, check_only_ ? windows[0].get() : nullptr);
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        caller_wake_.notify_all();
        for (std::thread& t : helpers)
            t.join();
        if (thrown_)
            std::rethrow_exception(thrown_);
        *crc = crc_;
        *produced = delivered_;
        if (status_ != Status::ok)
            return status_;
        return delivered_ < entry_.size ? Status::stream_short : Status::ok;
    }

  private:
    Piece& piece(size_t index) { return *pieces_[index - first_]; }
    size_t end_index() const { return first_ + pieces_.size(); }

    // True when every piece that goes out went out, or the run failed.
    bool finished() const {
        if (stop_)
            return true;
        if (fail_index_ != kNone && first_ >= fail_index_)
            return true;
        return last_index_ != kNone && first_ > last_index_;
    }

    // Remembers that piece `index` failed: pieces before it still go out.
    void fail(size_t index, Status status) {
        if (fail_index_ == kNone || index < fail_index_) {
            fail_index_ = index;
            failure_ = status;
        }
    }

    // A piece is wanted when it may still go out.
    bool wanted(size_t index) const {
        return (last_index_ == kNone || index <= last_index_) &&
               (fail_index_ == kNone || index < fail_index_);
    }

    void work(bool caller, unsigned char* window) {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            // Without a sink any thread hands out, so that pieces that are
            // ready never wait for a caller busy decoding.
            if ((caller || check_only_) && !stop_ && !pieces_.empty() &&
                pieces_.front()->stage == Stage::ready && wanted(first_)) {
                hand_out(hold);
                continue;
            }
            if (caller && finished()) {
                if (!stop_ && fail_index_ != kNone && first_ >= fail_index_)
                    status_ = failure_;
                return;
            }
            if (stop_)
                return;
            if ((!caller || caller_decodes_) && take_task(hold, window))
                continue;
            (caller ? caller_wake_ : wake_).wait(hold);
        }
    }

    // Runs the most urgent task there is, `hold` released while it runs;
    // false when there is none.
    bool take_task(std::unique_lock<std::mutex>& hold, unsigned char* window) {
        for (size_t i = first_; i < end_index(); ++i) {
            if (!wanted(i))
                break;
            Piece& p = piece(i);
            if (p.stage == Stage::located) {
                p.stage = Stage::decoding;
                pass_on();
                hold.unlock();
                const Status s = check_only_ ? decode_start(p, window) : decode(p);
                hold.lock();
                p.stage = Stage::decoded;
                if (s != Status::ok)
                    fail(i, s);
                // Its end owes nothing to the piece before: the next can
                // be resolved at once.
                p.after_known =
                    s == Status::ok && !p.late && p.kept >= kLzssHistory &&
                    (p.owed.empty() || lzss_owed_at(p.owed.back()) < p.kept - kLzssHistory);
                if (p.after_known && p.kept == p.produced)
                    std::memcpy(p.after, p.out.get() + p.produced - kLzssHistory, kLzssHistory);
                changed();
                return true;
            }
            const unsigned char* before = i == first_                ? handed_after_
                                          : piece(i - 1).after_known ? piece(i - 1).after
                                                                     : nullptr;
            if (p.stage == Stage::decoded && before) {
                p.stage = Stage::resolving;
                std::memcpy(p.before, before, kLzssHistory);
                pass_on();
                hold.unlock();
                const Status s = p.late ? decode_late(p, window) : (resolve(p), Status::ok);
                hold.lock();
                if (s != Status::ok)
                    fail(i, s);
                p.after_known = true;
                p.stage = Stage::ready;
                if (check_only_)
                    give_buffers(p);
                changed();
                return true;
            }
        }
        return read_next(hold);
    }

    // Starts the next piece when the window has room for it.
    bool read_next(std::unique_lock<std::mutex>& hold) {
        const uint64_t length = entry_.compressed_size;
        if (next_from_ >= length || last_index_ != kNone || fail_index_ != kNone)
            return false;
        if (spare_.empty() || buffers_.empty())
            return false;
        std::unique_ptr<Piece> made = std::move(spare_.back());
        spare_.pop_back();
        Piece& p = *made;
        swap_buffers(p, buffers_.back());
        buffers_.pop_back();
        p.holds_buffers = true;
        p.from = next_from_;
        p.to = length - p.from <= settings_.piece ? length : p.from + settings_.piece;
        const size_t index = end_index();
        try {
            pieces_.push_back(std::move(made));
        } catch (const std::bad_alloc&) {
            fail(index, Status::no_memory);
            changed();
            return true;
        }
        next_from_ = p.to;
        pass_on();
        hold.unlock();
        const Status s = read_and_scan(p);
        hold.lock();
        p.stage = Stage::read;
        if (s != Status::ok)
            fail(index, s);
        locate_ready();
        changed();
        return true;
    }

    Status read_and_scan(Piece& p) {
        const uint64_t length = entry_.compressed_size;
        const uint64_t until = length - p.to < kGroupReach ? length : p.to + kGroupReach;
        p.input_size = static_cast<size_t>(until - p.from);
        if (!grow(p.input, &p.input_capacity, p.input_size))
            return Status::no_memory;
        if (source_.read_at(entry_.data_offset + p.from, p.input.get(), p.input_size) !=
            p.input_size)
            return Status::read_failed;
        try {
            lzss_scan_piece(p.input.get(), p.input_size, static_cast<size_t>(p.to - p.from),
                            kSyncSpan, &p.scan);
        } catch (const std::bad_alloc&) {
            return Status::no_memory;
        }
        return Status::ok;
    }

    // Follows the true parse through each piece that was read, in order.
    void locate_ready() {
        while (located_ < end_index() && wanted(located_) && piece(located_).stage == Stage::read) {
            Piece& p = piece(located_);
            size_t end = 0;
            uint64_t out = 0;
            p.start = static_cast<size_t>(true_at_ - p.from);
            lzss_locate_piece(p.input.get(), p.input_size, p.start,
                              static_cast<size_t>(p.to - p.from), p.scan, &end, &out);
            p.scan.starts.clear();
            p.end = end;
            p.offset = true_out_;
            const uint64_t left = entry_.size - true_out_;
            p.size = out < left ? out : left;
            true_at_ = p.from + end;
            true_out_ += p.size;
            p.stage = Stage::located;
            if (true_out_ == entry_.size || true_at_ >= entry_.compressed_size)
                last_index_ = located_;
            ++located_;
        }
    }

    Status decode(Piece& p) {
        // Output past a ratio of 4 is rare: room for it is had here.
        if (!grow(p.out, &p.out_capacity, static_cast<size_t>(p.size) + 32))
            return Status::no_memory;
        try {
            p.produced = lzss_decode_piece(p.input.get() + p.start, p.end - p.start, p.offset,
                                           p.out.get(), static_cast<size_t>(p.size), &p.owed);
        } catch (const std::bad_alloc&) {
            return Status::no_memory;
        }
        p.kept = p.produced;
        return Status::ok;
    }

    // Without a sink: decodes the piece's start into `out` and the rest
    // through `window`, taking the rest's CRC-32 and keeping its last 4096
    // bytes; or, where the start goes on owing, leaves the piece late.
    Status decode_start(Piece& p, unsigned char* window) {
        const size_t size = static_cast<size_t>(p.size);
        LzssPieceStart start;
        try {
            lzss_decode_piece_start(p.input.get() + p.start, p.end - p.start, p.offset, p.out.get(),
                                    size, most_start(), &p.owed, &start);
        } catch (const std::bad_alloc&) {
            return Status::no_memory;
        }
        p.kept = start.produced;
        p.produced = start.produced;
        p.rest_crc = 0;
        if (start.done)
            return Status::ok;
        if (!start.clean) {
            p.late = true;
            return Status::ok;
        }
        std::memcpy(window, p.out.get() + p.kept - kLzssHistory, kLzssHistory);
        const unsigned char* in = p.input.get() + p.start + start.consumed;
        p.produced =
            p.kept + decode_through(window, &start.rest, in, p.input.get() + p.end, &p.rest_crc);
        std::memcpy(p.after, window, kLzssHistory);
        return Status::ok;
    }

    // Decodes `[in, in_end)` from `*d` through `window`, whose first 4096
    // bytes are the history, into `*crc`; leaves the last 4096 bytes of
    // output at the window's start and returns the bytes decoded.
    static size_t decode_through(unsigned char* window, LzssDecoder* d, const unsigned char* in,
                                 const unsigned char* in_end, uint32_t* crc) {
        size_t total = 0;
        size_t pos = kLzssHistory;
        for (;;) {
            const size_t from = pos;
            lzss_decode_window(d, window, kCheckWindow, &pos, &in, in_end);
            *crc = crc32_update(*crc, window + from, pos - from);
            total += pos - from;
            if (d->remaining == 0 || pos == from || in == in_end)
                break;
            pos = lzss_slide_window(window, pos);
        }
        if (pos != kLzssHistory)
            std::memmove(window, window + pos - kLzssHistory, kLzssHistory);
        return total;
    }

    // Decodes a late piece whole through `window`, the output before it
    // known now, and takes its CRC-32.
    Status decode_late(Piece& p, unsigned char* window) {
        std::memcpy(window, p.before, kLzssHistory);
        LzssDecoder d{p.offset, p.size, 0, 0, -1};
        uint32_t crc = 0;
        p.produced =
            decode_through(window, &d, p.input.get() + p.start, p.input.get() + p.end, &crc);
        p.kept = 0;
        p.crc = crc;
        std::memcpy(p.after, window, kLzssHistory);
        return Status::ok;
    }

    // The memory one piece's buffers take as a rule: its stream bytes and
    // its output at a ratio of about 4.
    uint64_t footprint() const {
        return check_only_ ? uint64_t{settings_.piece} + (320 << 10)
                           : 5 * uint64_t{settings_.piece} + (64 << 10);
    }

    // A group of 17 bytes gives at most 144.
    size_t most_output() const { return (settings_.piece + kGroupReach) / 17 * 144 + 144; }

    size_t most_start() const {
        return settings_.piece < kMostStart / 2 ? 2 * settings_.piece : kMostStart;
    }

    // Room for a piece's output in `out`: without a sink its start alone.
    size_t out_room() const {
        const size_t most = most_output();
        const size_t start = most_start() + (33 << 10);
        return check_only_ && start < most ? start : most;
    }

    // Makes `*buffer` hold at least `size` bytes, keeping it when it does.
    static bool grow(std::unique_ptr<unsigned char[]>& buffer, size_t* capacity, size_t size) {
        if (*capacity >= size)
            return true;
        buffer.reset(new (std::nothrow) unsigned char[size]);
        *capacity = buffer ? size : 0;
        return buffer != nullptr;
    }

    // Fills in what the piece owes to the output before it, keeps its last
    // 4096 bytes for the next piece, and takes its CRC-32.
    void resolve(Piece& p) {
        lzss_resolve_piece(p.owed.data(), p.owed.size(), p.before, p.out.get());
        // Only a piece kept whole can have its end not known yet.
        const size_t n = p.kept;
        if (!p.after_known) {
            if (n >= kLzssHistory) {
                std::memcpy(p.after, p.out.get() + n - kLzssHistory, kLzssHistory);
            } else {
                std::memcpy(p.after, p.before + n, kLzssHistory - n);
                std::memcpy(p.after + kLzssHistory - n, p.out.get(), n);
            }
        }
        p.crc = crc32_combine(crc32_update(0, p.out.get(), n), p.rest_crc, p.produced - n);
        // A long list is rare: its room is not kept for the next piece.
        if (p.owed.capacity() > kKeptOwed)
            std::vector<LzssOwed>().swap(p.owed);
    }

    // Hands the first piece to the sink, `hold` released meanwhile (held
    // throughout without a sink).
    void hand_out(std::unique_lock<std::mutex>& hold) {
        std::unique_ptr<Piece> p = std::move(pieces_.front());
        pieces_.pop_front();
        ++first_;
        // The next piece, now the first, takes what it owes from here.
        std::memcpy(handed_after_, p->after, kLzssHistory);
        if (!check_only_)
            hold.unlock();
        bool taken = true;
        try {
            for (size_t at = 0; taken && !check_only_ && at < p->produced;) {
                const size_t n = p->produced - at < kMostWindow ? p->produced - at : kMostWindow;
                taken = sink_(p->out.get() + at, n);
                at += n;
            }
        } catch (...) {
            // The threads must be stopped and joined before it goes on to
            // the caller.
            thrown_ = std::current_exception();
            taken = false;
        }
        crc_ = crc32_combine(crc_, p->crc, p->produced);
        delivered_ += p->produced;
        if (!check_only_)
            hold.lock();
        give_buffers(*p);
        p->stage = Stage::reading;
        p->after_known = false;
        p->produced = 0;
        p->kept = 0;
        p->rest_crc = 0;
        p->late = false;
        try {
            spare_.push_back(std::move(p));
        } catch (const std::bad_alloc&) {
        }
        if (!taken) {
            stop_ = true;
            status_ = Status::invalid_argument;
        }
        changed();
    }

    // A thread that changed what there is to do wakes one helper and the
    // caller, and looks again itself; a thread that takes a task wakes one
    // more, which takes the next or sleeps again. Waking every thread at
    // each change woke most of them for nothing: on 15 threads twice the
    // switches and a twentieth more processor time.
    void changed() {
        wake_.notify_one();
        caller_wake_.notify_one();
    }
    void pass_on() { wake_.notify_one(); }

    // Gives the buffers `p` holds back to the pool (under lock_), which has
    // room for them.
    void give_buffers(Piece& p) {
        if (!p.holds_buffers)
            return;
        buffers_.emplace_back();
        swap_buffers(p, buffers_.back());
        p.holds_buffers = false;
    }

    static constexpr size_t kNone = ~size_t{0};

    const Source& source_;
    const Entry& entry_;
    const PieceSettings settings_;
    const Sink& sink_;
    const bool check_only_;  // nothing takes the bytes: only the CRC-32 is wanted
    bool caller_decodes_ = true;

    std::mutex lock_;
    std::condition_variable wake_;               // the helpers wait here
    std::condition_variable caller_wake_;        // and the calling thread here
    std::deque<std::unique_ptr<Piece>> pieces_;  // from index first_ on
    std::vector<std::unique_ptr<Piece>> spare_;  // went out
    std::vector<PieceBuffers> buffers_;          // held by no piece
    size_t first_ = 0;
    uint64_t next_from_ = 0;                    // the stream offset where the next piece begins
    size_t located_ = 0;                        // the first piece not located
    uint64_t true_at_ = 0;                      // the true group start where it begins
    uint64_t true_out_ = 0;                     // and the output before it
    unsigned char handed_after_[kLzssHistory];  // the last output of the pieces that went out
    size_t last_index_ = kNone;                 // the piece where the output or the stream ends
    size_t fail_index_ = kNone;                 // the first piece that failed
    Status failure_ = Status::ok;
    bool stop_ = false;
    Status status_ = Status::ok;
    // The calling thread's alone (with a sink; else under lock_).
    uint32_t crc_ = 0;
    uint64_t delivered_ = 0;
    std::exception_ptr thrown_;  // by the sink
};

}  // namespace

Status read_in_pieces(const Source& source, const Entry& entry, const PieceSettings& settings,
                      const Sink& sink, uint32_t* crc, uint64_t* produced) {
    PieceSettings s = settings;
    s.threads = s.threads < 1 ? 1 : s.threads;
    if (s.piece == 0) {
        // As many pieces in flight as the window wants, each about 5 times
        // its stream bytes, between 512 KiB and 1 MiB of stream. Without a
        // sink a piece holds little more than its stream bytes: 2 or 4 MiB,
        // since the start of each costs more than the rest.
        const uint64_t window = 2 * static_cast<uint64_t>(s.threads) + 2;
        const uint64_t fit = s.memory / (5 * window);
        s.piece = fit >= (1 << 20) ? 1 << 20 : 512 << 10;
        if (!sink)
            s.piece = s.memory / window >= (4 << 20) + (320 << 10) ? 4 << 20 : 2 << 20;
    }
    s.piece = s.piece < 64 ? 64 : s.piece;
    *crc = 0;
    *produced = 0;
    if (entry.size == 0 || entry.compressed_size == 0)
        return entry.size == 0 ? Status::ok : Status::stream_short;
    std::unique_ptr<PieceRun> run(new (std::nothrow) PieceRun(source, entry, s, sink));
    if (!run)
        return Status::no_memory;
    return run->run(crc, produced);
}

int SpareThreads::take(int wanted) {
    int have = spare_.load();
    for (;;) {
        const int taken = have < wanted ? have : wanted;
        if (taken <= 0)
            return 0;
        if (spare_.compare_exchange_weak(have, have - taken))
            return taken;
    }
}

}  // namespace quarnix
