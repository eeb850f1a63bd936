// One entry's file: made under its own name or a temporary one, its content
// copied (stored entries) or decoded in windows (compressed ones), closed and
// renamed over its name. Touches only the job it is given, the directory that
// holds the job's file and the worker's buffers; never the pool or the
// entries in flight.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "extraction/extraction.h"
#include "quarnix/crc32.h"

namespace quarnix {
namespace extraction {

namespace {

// A compressed entry this large is written by a second thread while decoded.
constexpr uint64_t kOverlapSize = 8 << 20;

// The kernel copies a stored entry in pieces of this size, so that a cancel
// is seen between them.
constexpr uint64_t kCopyPiece = 8 << 20;

// From a stream, the memory of the pieces beside a compressed entry longer
// than this, held whole.
constexpr uint64_t kMostHeldInPieces = 32 << 20;
constexpr uint64_t kPiecesBesideHeld = 16 << 20;

// A stored entry's CRC-32 is taken in pieces of this size on several
// threads while the kernel copies it.
constexpr uint64_t kCrcPiece = 4 << 20;

bool have_buffer(std::unique_ptr<unsigned char[]>& buffer, size_t size) {
    if (!buffer)
        buffer.reset(new (std::nothrow) unsigned char[size]);
    return buffer != nullptr;
}

// The CRC-32 of a stored entry's bytes, taken in pieces from the archive
// (from the page cache that the kernel copies from) on spare threads while
// the calling thread copies, and on the calling thread too once its copy is
// done; joined piece by piece at the end.
class StoredCrc {
  public:
    StoredCrc(const Extraction& ex, const Entry& entry)
        : ex_(ex),
          offset_(entry.data_offset),
          size_(entry.size),
          crcs_((entry.size + kCrcPiece - 1) / kCrcPiece) {}
    ~StoredCrc() { finish(nullptr); }

    // Starts up to `helpers` threads; returns how many started.
    int start(int helpers) {
        for (int t = 0; t < helpers; ++t) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        return static_cast<int>(threads_.size());
    }

    // Takes the pieces left on this thread, waits for the others and sets
    // `*crc`; false when a read of the archive failed (or a cancel cut it
    // short).
    bool finish(uint32_t* crc) {
        if (crc)
            work();
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
        if (!crc || failed_.load())
            return false;
        uint32_t all = 0;
        for (size_t i = 0; i < crcs_.size(); ++i) {
            const uint64_t from = i * kCrcPiece;
            const uint64_t n = size_ - from < kCrcPiece ? size_ - from : kCrcPiece;
            all = crc32_combine(all, crcs_[i], n);
        }
        *crc = all;
        return true;
    }

  private:
    void work() {
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kInputChunk]);
        for (size_t i; !failed_.load() && (i = next_++) < crcs_.size();) {
            if (!buffer || cancel_set(*ex_.options)) {
                failed_ = true;
                return;
            }
            const uint64_t from = i * kCrcPiece;
            const uint64_t end = size_ - from < kCrcPiece ? size_ : from + kCrcPiece;
            uint32_t crc = 0;
            for (uint64_t at = from; at < end;) {
                const size_t want =
                    end - at < kInputChunk ? static_cast<size_t>(end - at) : kInputChunk;
                if (ex_.source->read_at(offset_ + at, buffer.get(), want) != want) {
                    failed_ = true;
                    return;
                }
                crc = crc32_update(crc, buffer.get(), want);
                at += want;
            }
            crcs_[i] = crc;
        }
    }

    const Extraction& ex_;
    uint64_t offset_, size_;
    std::vector<uint32_t> crcs_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::vector<std::thread> threads_;
};

void copy_stored(const Extraction& ex, Job& job, Scratch& scratch) {
    const uint64_t size = job.entry.size;
    const uint64_t offset = job.entry.data_offset;
    bool check = ex.options->check_crc;
    // A large checked entry is copied in the kernel all the same, its CRC-32
    // taken beside the copy on spare threads.
    int helpers = 0;
    std::unique_ptr<StoredCrc> beside;
    if (check && ex.file && size >= kPiecesFrom && (helpers = ex.spare_threads.take(256)) > 0) {
        int started = 0;
        try {
            beside.reset(new StoredCrc(ex, job.entry));
            started = beside->start(helpers);
        } catch (const std::bad_alloc&) {
        }
        ex.spare_threads.give(helpers - started);
        helpers = started;
        if (started > 0)
            check = false;
        else
            beside.reset();
    }
    // What the kernel does not copy goes through the buffer, which also tells
    // a failed read from a failed write. Checked bytes must pass through it.
    uint64_t done = 0;
    if (job.held.held()) {
        // Read off a stream already: written straight from memory.
        while (done < job.held.size()) {
            const unsigned char* bytes;
            const size_t span = job.held.span(done, &bytes);
            const size_t piece = span < kCopyPiece ? span : static_cast<size_t>(kCopyPiece);
            if (check)
                job.result.crc = crc32_update(job.result.crc, bytes, piece);
            if (!platform_write(job.out, bytes, piece)) {
                job.result.write_failed = true;
                return;
            }
            done += piece;
        }
        job.result.read_failed = done < size;
        return;
    }
    while (ex.file && !check && done < size && !cancel_set(*ex.options)) {
        const uint64_t piece = size - done < kCopyPiece ? size - done : kCopyPiece;
        const uint64_t copied = platform_copy_in_kernel(ex.file, offset + done, piece, job.out);
        done += copied;
        if (copied < piece)
            break;
    }
    unsigned char fallback[4096];
    unsigned char* buffer = fallback;
    size_t buffer_size = sizeof fallback;
    if (have_buffer(scratch.input, kInputChunk)) {
        buffer = scratch.input.get();
        buffer_size = kInputChunk;
    }
    while (done < size) {
        // Cut short for the cancel: its confirmation sees the flag too, and
        // removes what it made.
        if (cancel_set(*ex.options))
            break;
        const size_t want =
            size - done < buffer_size ? static_cast<size_t>(size - done) : buffer_size;
        const size_t got = ex.source->read_at(offset + done, buffer, want);
        if (check)
            job.result.crc = crc32_update(job.result.crc, buffer, got);
        if (got > 0 && !platform_write(job.out, buffer, got)) {
            job.result.write_failed = true;
            note_reason(job);
            break;
        }
        done += got;
        if (got < want) {
            job.result.read_failed = true;
            break;
        }
    }
    if (beside) {
        const bool whole = done == size && !job.result.write_failed;
        if (!beside->finish(whole ? &job.result.crc : nullptr) && whole && !cancel_set(*ex.options))
            job.result.read_failed = true;
        beside.reset();
        ex.spare_threads.give(helpers);
    }
}

// A second thread that writes one window of a large entry while the next one
// is decoded, and takes its CRC-32 (when `check`). One window is handed over
// at a time.
class WindowWriter {
  public:
    // Starts the thread; false when no thread can be had.
    bool start(PlatformFile* out, bool check) {
        out_ = out;
        check_ = check;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Waits until the window before is written, then hands over `data`.
    // Returns false once a write has failed.
    bool hand(const unsigned char* data, size_t size) {
        std::unique_lock<std::mutex> hold(lock_);
        cond_.wait(hold, [this] { return !has_work_; });
        if (failed_)
            return false;
        if (size > 0) {
            data_ = data;
            size_ = size;
            has_work_ = true;
            cond_.notify_all();
        }
        return true;
    }

    // Waits for the last window and ends the thread. Returns false when any
    // write failed.
    bool finish() {
        bool ok;
        {
            std::unique_lock<std::mutex> hold(lock_);
            cond_.wait(hold, [this] { return !has_work_; });
            quit_ = true;
            cond_.notify_all();
            ok = !failed_;
        }
        thread_.join();
        return ok;
    }

    // The CRC-32 of what was handed over; once finish returned.
    uint32_t crc() const { return crc_; }

  private:
    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            cond_.wait(hold, [this] { return has_work_ || quit_; });
            if (!has_work_)
                return;
            const unsigned char* data = data_;
            const size_t size = size_;
            hold.unlock();
            if (check_)
                crc_ = crc32_update(crc_, data, size);
            const bool written = platform_write(out_, data, size);
            hold.lock();
            failed_ = failed_ || !written;
            has_work_ = false;
            cond_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable cond_;
    std::thread thread_;
    PlatformFile* out_ = nullptr;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    bool has_work_ = false;
    bool quit_ = false;
    bool failed_ = false;
    bool check_ = false;
    uint32_t crc_ = 0;
};

// Decodes a large stream in pieces on spare threads while this one writes
// them in order. False, with nothing written, when it cannot: the one-thread
// decoder then runs.
bool decode_in_pieces(const Extraction& ex, const Source& source, Job& job) {
    const Entry& entry = job.entry;
    if (entry.compressed_size < ex.pieces_from || source.sequential())
        return false;
    const int helpers = ex.spare_threads.take(256);
    if (helpers == 0)
        return false;
    ContentResult& result = job.result;
    PieceSettings settings;
    settings.piece = ex.piece;
    settings.threads = helpers + 1;
    // From a stream the data themselves are in memory already: the pieces
    // take less beside a long one, so that the whole stays near the bound.
    if (job.held.held() && entry.compressed_size > kMostHeldInPieces)
        settings.memory = kPiecesBesideHeld;
    bool wrote = false;
    // After a failed write decoding goes on without writing, so that the
    // result can still say whether the stream ended early.
    const Sink sink = [&](const unsigned char* data, size_t size) {
        if (cancel_set(*ex.options))
            return false;  // cut short, and removed as copy_stored's are
        wrote = true;
        if (!result.write_failed)
            result.write_failed = !platform_write(job.out, data, size);
        return true;
    };
    uint32_t crc = 0;
    uint64_t produced = 0;
    Status status;
    try {
        status = read_in_pieces(source, entry, settings, sink, &crc, &produced);
    } catch (const std::bad_alloc&) {
        status = Status::no_memory;
    }
    ex.spare_threads.give(helpers);
    if (status == Status::no_memory && !wrote)
        return false;
    // Memory that ran out after bytes went out cannot be tried again on the
    // same file: the entry fails as a write that could not be made.
    result.write_failed = result.write_failed || status == Status::no_memory;
    result.read_failed = status == Status::read_failed;
    if (ex.options->check_crc)
        result.crc = crc;
    result.decoded = produced;
    return true;
}

// Reads the stream in chunks and decodes it window by window, writing each
// window as it fills; a large entry's windows are written by a second thread
// while the next one is decoded. After a failed write decoding goes on
// without writing, so that the result can still say whether the stream
// ended early.
void decompress_out(const Extraction& ex, const Source& source, Job& job, Scratch& scratch,
                    bool overlap) {
    const ExtractOptions& options = *ex.options;
    ContentResult& result = job.result;
    const Entry& entry = job.entry;
    if (decode_in_pieces(ex, source, job))
        return;
    if (!have_buffer(scratch.input, kInputChunk) || !have_buffer(scratch.window, kWindowSize)) {
        result.no_memory = true;
        return;
    }
    const bool check = options.check_crc;
    WindowWriter writer;
    overlap = overlap && entry.size >= kOverlapSize &&
              have_buffer(scratch.second_window, kWindowSize) && writer.start(job.out, check);
    unsigned char* const input = scratch.input.get();
    unsigned char* windows[2] = {scratch.window.get(), scratch.second_window.get()};
    unsigned char* window = windows[0];
    std::memset(window, ' ', kLzssHistory);  // the ring's initial fill
    size_t pos = kLzssHistory;
    // Writes what the window holds past its history.
    auto flush = [&] {
        if (result.write_failed || pos == kLzssHistory)
            return;
        if (overlap) {
            result.write_failed = !writer.hand(window + kLzssHistory, pos - kLzssHistory);
        } else {
            if (check)
                result.crc = crc32_update(result.crc, window + kLzssHistory, pos - kLzssHistory);
            result.write_failed =
                !platform_write(job.out, window + kLzssHistory, pos - kLzssHistory);
            if (result.write_failed)
                note_reason(job);
        }
    };
    StreamDecoder d;
    start_stream(&d, source, entry, input, kInputChunk);
    Fill fill;
    while ((fill = fill_window(&d, window, kWindowSize, &pos)) == Fill::full) {
        if (cancel_set(options) && !data_in_memory(job))
            break;  // cut short, and removed as copy_stored's are
        flush();
        if (overlap) {
            // The other window goes on from this one's last 4096 bytes
            // while the writer takes this one.
            unsigned char* next = window == windows[0] ? windows[1] : windows[0];
            std::memcpy(next, window + pos - kLzssHistory, kLzssHistory);
            window = next;
            pos = kLzssHistory;
        } else {
            pos = lzss_slide_window(window, pos);
        }
    }
    result.read_failed = fill == Fill::read_failed;
    if (!result.read_failed)
        flush();
    if (overlap) {
        if (!writer.finish())
            result.write_failed = true;
        result.crc = writer.crc();
    }
    result.decoded = d.decoder.produced;
}

}  // namespace

// Runs the entry's content; when its buffers cannot be had, returns with
// `no_memory` set and nothing written, the file still open, to be tried
// again.
void try_content(const Extraction& ex, Job& job, Scratch& scratch, bool overlap) {
    job.result = ContentResult();
    if (job.entry.compressed_size != 0) {
        const Source& source = job.held.held() ? static_cast<const Source&>(job.held) : *ex.source;
        decompress_out(ex, source, job, scratch, overlap);
    } else {
        copy_stored(ex, job, scratch);
    }
}

void close_content(Job& job) {
    // The close can report a failed write too.
    if (!platform_close(job.out) && !job.result.write_failed) {
        job.result.write_failed = true;
        note_reason(job);
    }
    job.out = nullptr;
}

// Makes the job's file: under its own name where nothing stands there and no
// earlier entry in flight makes anything there, since nothing can be lost by
// that and it saves the rename; else under a temporary name, renamed over it
// in turn. With keep_existing, what stands at the name is kept.
void make_file(const Extraction& ex, Job& job) {
    PlatformDir* dir = job.dir.get();
    if (!job.use_temp) {
        job.out = platform_create_new(dir, job.final_name.c_str());
        if (job.out) {
            job.made = Made::final_name;
            return;
        }
        if (platform_out_of_handles()) {
            job.handles_short = true;
            return;
        }
        if (ex.options->keep_existing && platform_name_taken(dir, job.final_name.c_str())) {
            job.outcome = Status::exists;
            return;
        }
    }
    job.out = platform_create_temp(dir, job.temp_name);
    if (job.out) {
        job.made = Made::temp_name;
        return;
    }
    job.handles_short = platform_out_of_handles();
    job.outcome = Status::cannot_create;
    note_reason(job);
}

// Makes, writes and closes the job's file on the calling thread, alone.
void run_alone(Extraction* ex, Job& job) {
    job.handles_short = false;
    job.outcome = Status::ok;
    make_file(*ex, job);
    if (job.made == Made::nothing)
        return;
    try_content(*ex, job, ex->main_scratch, false);
    close_content(job);
}

void note_reason(Job& job) {
    const char* text = platform_error_text();
    if (!job.note)
        job.note.reset(new (std::nothrow) JobNote);
    if (!job.note)
        return;
    try {
        job.note->reason = text;
    } catch (const std::bad_alloc&) {
        job.note->reason.clear();
    }
}

void rename_over(Job& job) {
    job.renamed = platform_replace(job.dir.get(), job.temp_name, job.final_name.c_str());
    if (!job.renamed)
        note_reason(job);
}

}  // namespace extraction
}  // namespace quarnix
