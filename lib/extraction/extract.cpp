// The rule that decides extraction's result: for any one directory, its names
// (opening, creating, renaming) are touched in archive order, through
// directory handles and never through a link, and an entry that needs a
// directory where an earlier entry makes a file waits until that file is in
// place. So the result is that of one entry after the other, whatever the
// number of threads.
//
// How the work is shared. The calling thread walks the archive, opens and
// makes the directories, and decides for each entry what it waits for; the
// keys of the entries in flight say which. Each entry's file is then made,
// written and closed on a worker. Entries are sharded by the directory that
// holds them: a shard's tasks run in archive order, on one worker at a time,
// so the names of different directories are made at once and those of one
// directory in order. A file that replaces what stands at its name is written
// under a temporary name and renamed over it by its shard once every earlier
// entry has been read, so that an entry after a failed read replaces
// nothing. Content runs in bounded windows. Results are reported on the
// calling thread in archive order.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "extraction/archive_impl.h"
#include "extraction/paths.h"
#include "platform/platform.h"
#include "quarnix/extract.h"
#include "quarnix/lzss.h"

namespace quarnix {

namespace {

// A worker reads a compressed stream in chunks of this size and decodes it
// into a window of this much output after the 4096 bytes of history.
constexpr size_t kInputChunk = 256 << 10;
constexpr size_t kWindowOutput = 1 << 20;
constexpr size_t kWindowSize = kLzssHistory + kWindowOutput;

// A compressed entry this large is written by a second thread while decoded.
constexpr uint64_t kOverlapSize = 8 << 20;

// Entries in flight (walked, not yet reported), at most: by count, and by
// the bytes of their paths. The window must span many directories for their
// shards to run at once.
constexpr size_t kMostInFlight = 16384;
constexpr uint64_t kMostInFlightBytes = 4 << 20;

// Open directories that the chain keeps for the next entry, at most.
constexpr uint64_t kMostHeldDirs = 32;

// Shards per worker: directories that share a shard wait for each other.
constexpr size_t kShardsPerJob = 8;

// What a worker may take of the address space: its thread's stack, the heap
// the C library reserves for a thread, its buffers.
constexpr uint64_t kSpacePerWorker = uint64_t{80} << 20;

// Tasks are handed to the shards this many, or this many bytes, at a time,
// since a hand-over costs more than a small file's content.
constexpr size_t kBatchTasks = 32;
constexpr uint64_t kBatchBytes = 256 << 10;

// What the content work of one entry found.
struct ContentResult {
    bool no_memory = false;
    bool read_failed = false;
    bool write_failed = false;
    uint64_t decoded = 0;  // compressed entries: bytes the stream gave
};

enum class Made : unsigned char { nothing, final_name, temp_name };

// Where a job stands; written by the thread that runs it, read by the caller.
enum Stage : int {
    kQueued = 0,
    kWritten = 1,  // its file made, written and closed (or nothing made)
    kFinal = 2,    // renamed over its name too, where it had to be
};

struct Job {
    Entry entry;
    // Decided on the calling thread.
    Status refused = Status::ok;  // unsafe_path, exists or cannot_create: nothing to make
    DirHandle dir;                // the directory that holds it
    bool new_dir = false;         // its directory is not the previous job's
    bool use_temp = false;        // an earlier entry in flight makes something at its name
    std::string final_name;
    std::string key;
    uint64_t key_hash = 0;
    size_t shard = 0;
    bool after_stop = false;  // walked after a failed read: not part of the result
    // Set by the thread that makes it.
    PlatformFile* out = nullptr;
    Made made = Made::nothing;
    char temp_name[kTempNameSize] = {};
    Status outcome = Status::ok;  // exists or cannot_create when no file was made
    bool handles_short = false;   // made nothing for want of handles: tried again alone
    bool renamed = false;
    ContentResult result;
    std::atomic<int> stage{kQueued};

    void reset() {
        refused = Status::ok;
        dir.reset();
        new_dir = use_temp = after_stop = false;
        out = nullptr;
        made = Made::nothing;
        temp_name[0] = '\0';
        outcome = Status::ok;
        handles_short = renamed = false;
        result = ContentResult();
        stage.store(kQueued, std::memory_order_relaxed);
    }
};

struct Task {
    Job* job;
    bool rename;  // else: make, write and close
};

struct Shard {
    std::vector<Task> tasks;  // under the pool's lock
    bool queued = false;      // runnable or running
};

// Counts of the key hashes of the entries in flight: open addressing, so
// that the steady state allocates nothing.
class KeyCounts {
  public:
    void reserve(size_t most) {
        size_t size = 16;
        while (size < most * 2)
            size <<= 1;
        slots_.assign(size, Slot());
        mask_ = size - 1;
    }
    bool contains(uint64_t hash) const { return slots_[find(hash)].count != 0; }
    void add(uint64_t hash) {
        Slot& slot = slots_[find(hash)];
        slot.hash = hash;
        ++slot.count;
    }
    void remove(uint64_t hash) {
        size_t hole = find(hash);
        if (slots_[hole].count == 0 || --slots_[hole].count != 0)
            return;
        // Later slots of the run move back into the hole, where their home allows.
        for (size_t next = (hole + 1) & mask_; slots_[next].count != 0; next = (next + 1) & mask_) {
            const size_t home = mix(slots_[next].hash) & mask_;
            const bool stays =
                hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (!stays) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = Slot();
    }

  private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t count = 0;
    };
    static uint64_t mix(uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        return h ^ (h >> 33);
    }
    size_t find(uint64_t hash) const {
        size_t at = mix(hash) & mask_;
        while (slots_[at].count != 0 && slots_[at].hash != hash)
            at = (at + 1) & mask_;
        return at;
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

// A worker's buffers, had when its first entry needs them.
struct Scratch {
    std::unique_ptr<unsigned char[]> input;
    std::unique_ptr<unsigned char[]> window;
    std::unique_ptr<unsigned char[]> second_window;  // for entries written while decoded
};

struct Extraction {
    const Source* source = nullptr;
    PlatformFile* file = nullptr;  // the archive's file, for copies in the kernel
    const ExtractOptions* options = nullptr;
    int jobs = 1;
    // The window of entries in flight and what it may hold.
    size_t most_in_flight = 1;
    size_t most_new_dirs = 1;  // directory handles held by entries in flight
    DirChain chain;
    std::string path;  // the entry's path, rewritten by mkdirs
    PathKeys keys;
    bool taken = false;                          // the entry being made is in flight
    std::deque<std::unique_ptr<Job>> in_flight;  // in archive order
    // The first `confirmed` of in_flight: every entry before each was read,
    // so it may replace what stands at its name.
    size_t confirmed = 0;
    uint64_t in_flight_bytes = 0;
    size_t new_dirs = 0;
    KeyCounts final_keys;  // of the entries in flight that make a file
    std::vector<std::unique_ptr<Job>> spare;
    bool stopped = false;  // a read failed: the walk ends
    Status first_failure = Status::ok;
    Scratch main_scratch;

    // The pool. Shards, the runnable list and `idle` are under `lock`.
    std::vector<Shard> shards;
    std::vector<std::pair<size_t, Task>> pending;  // not yet handed over
    uint64_t pending_bytes = 0;
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    std::deque<Shard*> runnable;
    bool closing = false;
    std::atomic<bool> cancelled{false};
    std::atomic<const Job*> awaited{nullptr};  // the job the calling thread waits for
    int idle = 0;                              // workers waiting for work
    std::vector<std::thread> workers;
    // Workers at a shard's tasks, under `lock`; those short of memory wait
    // for one to finish, and finishing workers then let go of their buffers.
    int busy = 0;
    int short_of_memory = 0;
    uint64_t finished = 0;  // shard runs done
    bool memory_short = false;
    bool last_try_taken = false;
    std::condition_variable memory_freed;

    ~Extraction();
};

bool have_buffer(std::unique_ptr<unsigned char[]>& buffer, size_t size) {
    if (!buffer)
        buffer.reset(new (std::nothrow) unsigned char[size]);
    return buffer != nullptr;
}

void copy_stored(const Extraction& ex, Job& job, Scratch& scratch) {
    const uint64_t size = job.entry.size;
    const uint64_t offset = job.entry.data_offset;
    // What the kernel does not copy goes through the buffer, which also tells
    // a failed read from a failed write.
    uint64_t done = ex.file ? platform_copy_in_kernel(ex.file, offset, size, job.out) : 0;
    unsigned char fallback[4096];
    unsigned char* buffer = fallback;
    size_t buffer_size = sizeof fallback;
    if (have_buffer(scratch.input, kInputChunk)) {
        buffer = scratch.input.get();
        buffer_size = kInputChunk;
    }
    while (done < size) {
        const size_t want =
            size - done < buffer_size ? static_cast<size_t>(size - done) : buffer_size;
        const size_t got = ex.source->read_at(offset + done, buffer, want);
        if (got > 0 && !platform_write(job.out, buffer, got)) {
            job.result.write_failed = true;
            return;
        }
        done += got;
        if (got < want) {
            job.result.read_failed = true;
            return;
        }
    }
}

// A second thread that writes one window of a large entry while the next one
// is decoded. One window is handed over at a time.
class WindowWriter {
  public:
    // Starts the thread; false when no thread can be had.
    bool start(PlatformFile* out) {
        out_ = out;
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
};

// Reads the stream in chunks and decodes it window by window, writing each
// window as it fills; a large entry's windows are written by a second thread
// while the next one is decoded. After a failed write decoding goes on
// without writing, so that the result can still say whether the stream
// ended early.
void decompress_out(const Source& source, Job& job, Scratch& scratch, bool overlap) {
    ContentResult& result = job.result;
    const Entry& entry = job.entry;
    if (!have_buffer(scratch.input, kInputChunk) || !have_buffer(scratch.window, kWindowSize)) {
        result.no_memory = true;
        return;
    }
    WindowWriter writer;
    overlap = overlap && entry.size >= kOverlapSize &&
              have_buffer(scratch.second_window, kWindowSize) && writer.start(job.out);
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
            result.write_failed =
                !platform_write(job.out, window + kLzssHistory, pos - kLzssHistory);
        }
    };
    StreamDecoder d;
    start_stream(&d, source, entry, input, kInputChunk);
    Fill fill;
    while ((fill = fill_window(&d, window, kWindowSize, &pos)) == Fill::full) {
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
    if (overlap && !writer.finish())
        result.write_failed = true;
    result.decoded = d.decoder.produced;
}

// Runs the entry's content; when its buffers cannot be had, returns with
// `no_memory` set and nothing written, the file still open, to be tried
// again.
void try_content(const Extraction& ex, Job& job, Scratch& scratch, bool overlap) {
    job.result = ContentResult();
    if (job.entry.compressed_size != 0) {
        decompress_out(*ex.source, job, scratch, overlap);
    } else {
        copy_stored(ex, job, scratch);
    }
}

void close_content(Job& job) {
    // The close can report a failed write too.
    if (!platform_close(job.out))
        job.result.write_failed = true;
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

void rename_over(Job& job) {
    job.renamed = platform_replace(job.dir.get(), job.temp_name, job.final_name.c_str());
}

// A worker whose buffers could not be had lets go of what it holds and waits
// until another worker finishes (and so lets go of its own): returns false,
// to try again. When every worker at content is waiting so, it waits for its
// turn to try alone and returns true; the caller then tries once more and
// clears `last_try_taken`.
bool wait_for_memory(Extraction* ex, std::unique_lock<std::mutex>& hold, Scratch& scratch) {
    scratch = Scratch();
    hold.lock();
    ex->memory_short = true;
    ++ex->short_of_memory;
    const uint64_t seen = ex->finished;
    ex->memory_freed.notify_all();
    ex->memory_freed.wait(hold,
                          [&] { return ex->finished != seen || ex->short_of_memory == ex->busy; });
    const bool all_short = ex->finished == seen;
    if (all_short) {
        ex->memory_freed.wait(hold, [&] { return !ex->last_try_taken; });
        ex->last_try_taken = true;
    }
    --ex->short_of_memory;
    hold.unlock();
    return all_short;
}

// Makes, writes and closes a job's file on a worker; entries walked after a
// failed read are left alone.
void run_written(Extraction* ex, Job& job, Scratch& scratch, std::unique_lock<std::mutex>& hold) {
    if (ex->cancelled.load())
        return;
    // Nothing may leave a worker's thread: whatever is thrown at content
    // fails the entry, as memory that cannot be had does.
    try {
        make_file(*ex, job);
        if (job.made == Made::nothing)
            return;
        try_content(*ex, job, scratch, true);
        while (job.result.no_memory && !wait_for_memory(ex, hold, scratch))
            try_content(*ex, job, scratch, true);
        if (job.result.no_memory) {
            // Every worker short of memory: one at a time tries alone.
            try_content(*ex, job, scratch, true);
            hold.lock();
            ex->last_try_taken = false;
            hold.unlock();
        }
    } catch (...) {
        if (hold.owns_lock())
            hold.unlock();
        job.result.no_memory = true;
    }
    if (job.out)
        close_content(job);
}

void worker_main(Extraction* ex) {
    Scratch scratch;
    std::vector<Task> tasks;
    std::unique_lock<std::mutex> hold(ex->lock);
    for (;;) {
        while (ex->runnable.empty() && !ex->closing) {
            ++ex->idle;
            ex->work_ready.wait(hold);
            --ex->idle;
        }
        if (ex->runnable.empty())
            break;
        Shard* shard = ex->runnable.front();
        ex->runnable.pop_front();
        tasks.swap(shard->tasks);
        ++ex->busy;
        hold.unlock();
        bool short_seen = false;
        for (const Task& task : tasks) {
            if (task.rename) {
                rename_over(*task.job);
                task.job->stage.store(kFinal);
            } else {
                run_written(ex, *task.job, scratch, hold);
                short_seen = short_seen || task.job->result.no_memory;
                task.job->stage.store(kWritten);
            }
            // Paired with the calling thread, which names the job it waits
            // for before it looks at its stage: one of the two sees the
            // other's store.
            if (ex->awaited.load() == task.job) {
                hold.lock();
                ex->job_done.notify_one();
                hold.unlock();
            }
        }
        tasks.clear();
        hold.lock();
        --ex->busy;
        ++ex->finished;
        if (ex->memory_short) {
            scratch = Scratch();
            if (!short_seen)
                ex->memory_short = false;
        }
        ex->memory_freed.notify_all();
        if (!shard->tasks.empty())
            ex->runnable.push_back(shard);
        else
            shard->queued = false;
    }
}

// Hands the pending tasks to their shards.
void hand_over(Extraction* ex) {
    if (ex->pending.empty())
        return;
    int woken = 0;
    {
        std::lock_guard<std::mutex> hold(ex->lock);
        for (const auto& [index, task] : ex->pending) {
            Shard& shard = ex->shards[index];
            shard.tasks.push_back(task);
            if (!shard.queued) {
                shard.queued = true;
                ex->runnable.push_back(&shard);
                ++woken;
            }
        }
        if (woken > ex->idle)
            woken = ex->idle;
        if (woken > 1)
            ex->work_ready.notify_all();
        else if (woken == 1)
            ex->work_ready.notify_one();
    }
    ex->pending.clear();
    ex->pending_bytes = 0;
}

void queue_task(Extraction* ex, Job& job, bool rename) {
    ex->pending.emplace_back(job.shard, Task{&job, rename});
    if (!rename)
        ex->pending_bytes += job.entry.compressed_size ? job.entry.compressed_size : job.entry.size;
    if (ex->pending.size() >= kBatchTasks || ex->pending_bytes >= kBatchBytes)
        hand_over(ex);
}

void wait_stage(Extraction* ex, const Job& job, int stage) {
    if (job.stage.load() >= stage)
        return;
    hand_over(ex);
    std::unique_lock<std::mutex> hold(ex->lock);
    ex->awaited.store(&job);
    // Work still queued gets every idle worker now that this thread waits
    // anyway.
    if (!ex->runnable.empty() && ex->idle > 0)
        ex->work_ready.notify_all();
    while (job.stage.load() < stage)
        ex->job_done.wait(hold);
    ex->awaited.store(nullptr);
}

// What became of a job, once it is in place or removed.
Status job_status(const Job& job, bool kept) {
    if (job.refused != Status::ok)
        return job.refused;
    if (job.made == Made::nothing)
        return job.outcome == Status::ok ? Status::cannot_create : job.outcome;
    const ContentResult& r = job.result;
    if (!kept && platform_is_directory(job.dir.get(), job.final_name.c_str())) {
        // A directory at the file's name stays; it is found only now, since
        // looking for one first would cost every entry a look-up.
        return Status::cannot_create;
    }
    if (r.read_failed)
        return Status::read_failed;
    if (r.no_memory)
        return Status::no_memory;
    if (r.write_failed)
        return Status::write_failed;
    if (!kept)
        return Status::cannot_create;
    if (job.entry.compressed_size != 0 && r.decoded < job.entry.size)
        return Status::stream_short;
    return Status::ok;
}

bool content_ok(const Job& job) {
    const ContentResult& r = job.result;
    return !r.read_failed && !r.no_memory && !r.write_failed;
}

// Confirms the next job in archive order once it is written: every entry
// before it was read. One whose file went under a temporary name is renamed
// over its name by its shard; one whose read failed ends the walk, and the
// entries after it are not part of the result. Returns false when that job
// is not written yet and `wait` is false.
bool confirm_next(Extraction* ex, bool wait) {
    Job& job = *ex->in_flight[ex->confirmed];
    if (job.dir) {
        if (job.stage.load() < kWritten) {
            if (!wait)
                return false;
            wait_stage(ex, job, kWritten);
        }
        if (ex->stopped) {
            job.after_stop = true;
        } else if (job.handles_short) {
            // Out of handles: the entries in flight finish theirs and the
            // chain lets go of its directories; then it is tried alone.
            for (const std::unique_ptr<Job>& other : ex->in_flight) {
                if (other->dir)
                    wait_stage(ex, *other, kWritten);
            }
            ex->chain.names.clear();
            ex->chain.dirs.clear();
            run_alone(ex, job);
        }
    } else if (ex->stopped) {
        job.after_stop = true;
    }
    ++ex->confirmed;
    if (job.after_stop || !job.dir) {
        job.stage.store(kFinal);
        return true;
    }
    if (job.result.read_failed) {
        ex->stopped = true;
        ex->cancelled.store(true);
    }
    if (job.made == Made::temp_name && content_ok(job)) {
        if (ex->workers.empty()) {
            rename_over(job);
        } else {
            queue_task(ex, job, true);
            return true;
        }
    }
    job.stage.store(kFinal);
    return true;
}

// Confirms every job written by now, in order, without waiting.
void confirm_written(Extraction* ex) {
    while (ex->confirmed < ex->in_flight.size() && confirm_next(ex, false)) {
    }
}

// Reports the oldest job in flight, once it is in place or what it made is
// removed (unless it was walked after a failed read), and keeps it for reuse.
void retire_front(Extraction* ex) {
    if (ex->confirmed == 0)
        confirm_next(ex, true);
    // Every job written by now is confirmed too, so that the shards rename
    // them while this thread waits for the oldest.
    confirm_written(ex);
    Job& job = *ex->in_flight.front();
    if (job.dir)
        wait_stage(ex, job, kFinal);
    const bool kept = !job.after_stop &&
                      (job.made == Made::final_name ? content_ok(job)
                                                    : job.made == Made::temp_name && job.renamed);
    if (!kept && job.made != Made::nothing)
        platform_remove(job.dir.get(),
                        job.made == Made::temp_name ? job.temp_name : job.final_name.c_str());
    if (job.dir && job.refused == Status::ok)
        ex->final_keys.remove(job.key_hash);
    ex->in_flight_bytes -= job.entry.path_length;
    if (job.new_dir)
        --ex->new_dirs;
    std::unique_ptr<Job> held = std::move(ex->in_flight.front());
    ex->in_flight.pop_front();
    --ex->confirmed;
    if (!job.after_stop) {
        EntryResult result;
        result.status = job_status(job, kept);
        result.decoded = job.entry.compressed_size != 0 && job.made != Made::nothing
                             ? job.result.decoded
                             : job.entry.size;
        // A file kept as asked is no failure.
        if (result.status != Status::ok && result.status != Status::exists &&
            ex->first_failure == Status::ok)
            ex->first_failure = result.status;
        if (ex->options->on_entry)
            ex->options->on_entry(job.entry, result);
    }
    job.reset();
    ex->spare.push_back(std::move(held));
}

// Confirms and reports what is ready, in archive order, without waiting.
void retire_done(Extraction* ex) {
    confirm_written(ex);
    while (ex->confirmed > 0) {
        const Job& front = *ex->in_flight.front();
        if (front.dir && front.stage.load() < kFinal)
            return;
        retire_front(ex);
    }
}

void retire_all(Extraction* ex) {
    while (!ex->in_flight.empty())
        retire_front(ex);
}

bool in_flight_full(const Extraction& ex) {
    return ex.in_flight.size() >= ex.most_in_flight || ex.in_flight_bytes >= kMostInFlightBytes ||
           ex.new_dirs >= ex.most_new_dirs;
}

// Before an entry's names are touched, every entry in flight that will put a
// file where this one needs a directory is put in place first, so that the
// result is that of one entry after the other. A name that could be a
// temporary file's waits for every entry in flight.
void wait_for_names(Extraction* ex, const char* path) {
    path_keys(path, &ex->keys);
    if (ex->keys.temp_like)
        retire_all(ex);
    for (uint64_t dir : ex->keys.dirs) {
        while (ex->final_keys.contains(dir) && !ex->in_flight.empty())
            retire_front(ex);
    }
}

// True when an entry in flight will put a file at exactly `key`.
bool key_in_flight(const Extraction& ex, const std::string& key, uint64_t hash) {
    if (!ex.final_keys.contains(hash))
        return false;
    for (const std::unique_ptr<Job>& job : ex.in_flight) {
        if (job->dir && job->refused == Status::ok && job->key_hash == hash && job->key == key)
            return true;
    }
    return false;
}

void start_pool(Extraction* ex) {
    ex->shards = std::vector<Shard>(static_cast<size_t>(ex->jobs) * kShardsPerJob);
    for (int i = 0; i < ex->jobs; ++i) {
        try {
            ex->workers.emplace_back(worker_main, ex);
        } catch (const std::system_error&) {
            break;
        }
    }
    // Without a worker everything runs on this thread.
    if (ex->workers.empty())
        ex->jobs = 1;
}

void stop_pool(Extraction* ex) {
    hand_over(ex);
    {
        std::lock_guard<std::mutex> hold(ex->lock);
        ex->closing = true;
        ex->work_ready.notify_all();
    }
    for (std::thread& worker : ex->workers)
        worker.join();
    ex->workers.clear();
}

Extraction::~Extraction() {
    // Reached with entries in flight only when the walk was cut short: what
    // they made and did not put in place is removed, and none of them is
    // reported.
    cancelled.store(true);
    stop_pool(this);
    for (size_t i = 0; i < in_flight.size(); ++i) {
        Job& job = *in_flight[i];
        if (job.made == Made::temp_name && !job.renamed)
            platform_remove(job.dir.get(), job.temp_name);
        else if (job.made == Made::final_name && i >= confirmed)
            platform_remove(job.dir.get(), job.final_name.c_str());
    }
}

// Drops the first `count` directory components of `*path` (either separator,
// runs counting once). False when nothing is left to make.
bool strip_components(std::string* path, int count) {
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        while (at < path->size() && ((*path)[at] == '/' || (*path)[at] == '\\'))
            ++at;
        const size_t end = path->find_first_of("/\\", at);
        if (end == std::string::npos)
            return false;
        at = end;
    }
    while (at < path->size() && ((*path)[at] == '/' || (*path)[at] == '\\'))
        ++at;
    path->erase(0, at);
    return !path->empty();
}

// Walks one entry: decides what it waits for, makes its directories and
// hands its file to its shard. Returns false when the walk must end here,
// because an earlier entry's data could not be read.
bool make_entry(Extraction* ex, const Entry& entry) {
    ex->taken = false;
    if (ex->stopped)
        return false;
    const ExtractOptions& options = *ex->options;
    // A path too long to hold has no name: it cannot be made.
    const bool held = entry.path_length <= kMostHeldPath;
    // The path to make: the entry's own, or what stripping leaves of it.
    const std::string* target = &entry.path;
    if (options.strip_components > 0 && held) {
        ex->path = entry.path;
        if (!strip_components(&ex->path, options.strip_components))
            return true;  // nothing of it is left to make
        target = &ex->path;
    }
    std::unique_ptr<Job> job;
    if (ex->spare.empty()) {
        job.reset(new Job);
    } else {
        job = std::move(ex->spare.back());
        ex->spare.pop_back();
    }
    job->entry = entry;
    const bool safe = !held || check_path(target->c_str());
    const bool device = safe && held && names_device(target->c_str());
    DirHandle dir;
    const char* file_name = nullptr;
    if (safe && !device && held) {
        if (target != &ex->path)
            ex->path = *target;
        wait_for_names(ex, ex->path.c_str());
        if (ex->stopped)
            return false;
        for (bool trimmed = false;;) {
            dir = mkdirs(&ex->chain, &ex->path[0], &file_name);
            if (dir || !platform_out_of_handles())
                break;
            // Out of handles: the entries in flight close theirs, then the
            // chain lets go of its directories; only then is the entry lost.
            if (!ex->in_flight.empty()) {
                retire_front(ex);
                if (ex->stopped)
                    return false;
            } else if (!trimmed) {
                ex->chain.names.clear();
                ex->chain.dirs.clear();
                trimmed = true;
            } else {
                break;
            }
        }
    }
    if (!safe || device) {
        job->refused = Status::unsafe_path;
    } else if (!dir || !*file_name) {
        job->refused = Status::cannot_create;
    } else {
        job->use_temp = ex->final_keys.contains(ex->keys.hash);
        // Kept: what an earlier entry in flight will make at the name. Where
        // only the hash met, the file is tried at its own name, so that what
        // stands there is kept too.
        if (options.keep_existing && job->use_temp)
            job->use_temp = key_in_flight(*ex, ex->keys.key, ex->keys.hash);
        if (options.keep_existing && job->use_temp) {
            job->refused = Status::exists;
        } else {
            job->new_dir = ex->in_flight.empty() || ex->in_flight.back()->dir != dir;
            job->dir = std::move(dir);
            job->final_name = file_name;
            job->key = ex->keys.key;
            job->key_hash = ex->keys.hash;
            ex->final_keys.add(job->key_hash);
            if (!ex->shards.empty())
                job->shard = static_cast<size_t>(ex->keys.parent % ex->shards.size());
        }
    }
    Job* submitted = job->dir ? job.get() : nullptr;
    if (submitted && submitted->new_dir)
        ++ex->new_dirs;
    ex->in_flight_bytes += entry.path_length;
    ex->in_flight.push_back(std::move(job));
    ex->taken = true;
    if (submitted && ex->workers.empty()) {
        run_alone(ex, *submitted);
        submitted->stage.store(kWritten);
    } else if (submitted) {
        queue_task(ex, *submitted, false);
    }
    retire_done(ex);
    while (in_flight_full(*ex) && !ex->in_flight.empty())
        retire_front(ex);
    return !ex->stopped;
}

// Memory that cannot be had on this thread is waited for: the entries in
// flight are finished, which frees theirs, and the entry is tried again; only
// then does it fail, alone.
bool extract_entry(Extraction* ex, const Entry& entry) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt > 0)
                retire_all(ex);
            if (ex->stopped)
                return false;
            return make_entry(ex, entry);
        } catch (const std::bad_alloc&) {
            // An entry already in flight is not made twice.
            if (ex->taken)
                return !ex->stopped;
        }
    }
    retire_all(ex);
    if (ex->stopped)
        return false;
    EntryResult result;
    result.status = Status::no_memory;
    result.decoded = entry.size;
    if (ex->first_failure == Status::ok)
        ex->first_failure = result.status;
    if (ex->options->on_entry)
        ex->options->on_entry(entry, result);
    return true;
}

int jobs_for(int requested) {
    int jobs = requested > 0 ? requested : platform_processor_count();
    return jobs > 256 ? 256 : jobs;
}

Status run_extraction(Extraction* ex, const std::string& root) {
    const ExtractOptions& options = *ex->options;
    ex->chain.root = open_output_root(root);
    // Handles are a budget: the chain of open directories, one file for each
    // worker, and the directories that hold the entries in flight share what
    // the limit leaves. A wrong guess costs a wait, never an entry.
    const uint64_t handles = platform_free_handles();
    const uint64_t held = handles / 4 < kMostHeldDirs ? handles / 4 : kMostHeldDirs;
    ex->chain.most_held = static_cast<size_t>(held);
    const uint64_t rest = handles > held + 2 ? handles - held - 2 : 0;
    if (rest / 2 < static_cast<uint64_t>(ex->jobs))
        ex->jobs = rest / 2 > 1 ? static_cast<int>(rest / 2) : 1;
    // Each worker takes a thread's stack and heap reservation and its
    // buffers; under a limit on address space, no more start than it holds.
    const uint64_t space = platform_address_space_left();
    if (space / kSpacePerWorker < static_cast<uint64_t>(ex->jobs))
        ex->jobs = space / kSpacePerWorker > 1 ? static_cast<int>(space / kSpacePerWorker) : 1;
    if (ex->jobs > 1)
        start_pool(ex);
    if (!ex->workers.empty()) {
        ex->most_in_flight = kMostInFlight;
        const uint64_t dirs = rest - static_cast<uint64_t>(ex->workers.size());
        ex->most_new_dirs = dirs < kMostInFlight ? static_cast<size_t>(dirs) : kMostInFlight;
    }
    ex->final_keys.reserve(ex->most_in_flight);
    uint64_t ended_at = 0;
    const Status walk = walk_entries(
        *ex->source,
        [&](const Entry& entry) {
            if (options.select && !options.select(entry))
                return true;
            return extract_entry(ex, entry);
        },
        &ended_at);
    retire_all(ex);
    stop_pool(ex);
    if (walk != Status::ok && !ex->stopped) {
        if (options.on_end)
            options.on_end(walk, ended_at);
        return walk;
    }
    return ex->first_failure;
}

}  // namespace

Status extract(const Archive& archive, const std::string& root, const ExtractOptions& options) {
    try {
        std::unique_ptr<Extraction> ex(new Extraction);
        ex->source = archive.impl().source.get();
        ex->file = archive.impl().file;
        ex->options = &options;
        // A stream is read front to back: everything on this thread.
        ex->jobs = archive.impl().source->sequential() ? 1 : jobs_for(options.jobs);
        return run_extraction(ex.get(), root);
    } catch (const std::bad_alloc&) {
        if (options.on_end)
            options.on_end(Status::no_memory, 0);
        return Status::no_memory;
    }
}

}  // namespace quarnix
