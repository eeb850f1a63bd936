// Extraction's shape. For any one directory, names (opening, creating,
// renaming) are touched in archive order, on the calling thread, through
// directory handles and never through a link; an entry that needs a directory
// where an earlier entry in flight puts a file waits until that entry is in
// place, so the result is that of one entry after the other. Content (reading,
// decoding, writing, closing) runs on a pool of workers in bounded windows.
// Results are reported in archive order. Nothing depends on the number of
// workers.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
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

// Entries handed over but not yet put in place: each holds an open file.
constexpr size_t kMostInFlightPerJob = 16;
constexpr size_t kMostInFlight = 256;

// Open directories that the chain keeps for the next entry, at most.
constexpr uint64_t kMostHeldDirs = 32;

// What a worker may take of the address space: its thread's stack, the heap
// the C library reserves for a thread, its buffers.
constexpr uint64_t kSpacePerWorker = uint64_t{80} << 20;

// Small entries are handed to the workers this many, or this many bytes, at a time.
constexpr size_t kBatchJobs = 8;
constexpr uint64_t kBatchBytes = 256 << 10;

// What the content work of one entry found.
struct ContentResult {
    bool no_memory = false;
    bool read_failed = false;
    bool write_failed = false;
    uint64_t decoded = 0;  // compressed entries: bytes the stream gave
};

struct Job {
    Entry entry;
    Status refused = Status::ok;  // unsafe_path or cannot_create before any content
    // Set only for an entry whose file was made.
    PlatformFile* out = nullptr;
    DirHandle dir;
    char temp_name[kTempNameSize] = {};  // empty: made at its final name
    std::string final_name;
    std::string key;  // the entry's path as the waiting rule compares it
    ContentResult result;
    std::atomic<bool> done{false};  // set by the worker once the content is written

    // A job dropped before its content ran (the walk cut short, memory run
    // out while it was made) leaves nothing behind.
    ~Job() {
        if (!out)
            return;
        platform_close(out);
        if (dir)
            platform_remove(dir.get(), temp_name[0] ? temp_name : final_name.c_str());
    }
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
    size_t most_in_flight = 1;
    DirChain chain;
    std::string path;                                 // the entry's path, rewritten by mkdirs
    bool taken = false;                               // the entry being made is in flight
    std::deque<std::unique_ptr<Job>> in_flight;       // in archive order
    std::unordered_map<std::string, int> final_keys;  // of the entries in flight
    bool stopped = false;                             // a read failed: the walk ends
    Status first_failure = Status::ok;
    Scratch main_scratch;

    // The pool; the queue and `idle` are under `lock`. Jobs are handed over in
    // batches, since a hand-over costs more than a small file's content.
    std::vector<Job*> batch;
    uint64_t batch_bytes = 0;
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    std::deque<Job*> queue;
    bool closing = false;
    bool cancelled = false;
    std::atomic<bool> main_waiting{false};
    int idle = 0;  // workers waiting for work
    std::vector<std::thread> workers;
    // Workers at content, under `lock`; those short of memory wait for one
    // to finish, and finishing workers then let go of their buffers.
    int busy = 0;
    int short_of_memory = 0;
    uint64_t finished = 0;  // contents done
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

void run_content(const Extraction& ex, Job& job, Scratch& scratch, bool overlap) {
    try_content(ex, job, scratch, overlap);
    close_content(job);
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

void worker_main(Extraction* ex) {
    Scratch scratch;
    std::unique_lock<std::mutex> hold(ex->lock);
    for (;;) {
        while (ex->queue.empty() && !ex->closing) {
            ++ex->idle;
            ex->work_ready.wait(hold);
            --ex->idle;
        }
        if (ex->queue.empty())
            break;
        Job* job = ex->queue.front();
        ex->queue.pop_front();
        const bool cancelled = ex->cancelled;
        if (!cancelled)
            ++ex->busy;
        hold.unlock();
        if (cancelled) {
            platform_close(job->out);
            job->out = nullptr;
        } else {
            // Nothing may leave a worker's thread: whatever is thrown at
            // content fails the entry, as memory that cannot be had does.
            try {
                try_content(*ex, *job, scratch, true);
                while (job->result.no_memory && !wait_for_memory(ex, hold, scratch))
                    try_content(*ex, *job, scratch, true);
                if (job->result.no_memory) {
                    // Every worker short of memory: one at a time tries alone.
                    try_content(*ex, *job, scratch, true);
                    hold.lock();
                    ex->last_try_taken = false;
                    hold.unlock();
                }
            } catch (...) {
                if (hold.owns_lock())
                    hold.unlock();
                job->result.no_memory = true;
            }
            close_content(*job);
            hold.lock();
            --ex->busy;
            ++ex->finished;
            if (ex->memory_short) {
                scratch = Scratch();
                if (!job->result.no_memory)
                    ex->memory_short = false;
            }
            ex->memory_freed.notify_all();
            hold.unlock();
        }
        // Paired with the calling thread, which sets main_waiting before it
        // looks at done: one of the two sees the other's store.
        job->done.store(true);
        hold.lock();
        if (ex->main_waiting.load())
            ex->job_done.notify_one();
    }
}

// Queues the batch of jobs for the workers.
void hand_over(Extraction* ex) {
    if (ex->batch.empty())
        return;
    {
        std::lock_guard<std::mutex> hold(ex->lock);
        ex->queue.insert(ex->queue.end(), ex->batch.begin(), ex->batch.end());
        if (ex->idle > 0)
            ex->work_ready.notify_one();
    }
    ex->batch.clear();
    ex->batch_bytes = 0;
}

void wait_done(Extraction* ex, const Job& job) {
    if (job.done.load())
        return;
    hand_over(ex);
    std::unique_lock<std::mutex> hold(ex->lock);
    ex->main_waiting.store(true);
    // Work still queued gets every idle worker now that this thread waits
    // anyway.
    if (!ex->queue.empty() && ex->idle > 0)
        ex->work_ready.notify_all();
    while (!job.done.load())
        ex->job_done.wait(hold);
    ex->main_waiting.store(false);
}

// What became of a job whose content ran, once it is in place or removed.
Status content_status(const Job& job, bool kept) {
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

// Waits for the oldest entry in flight, puts it in place or removes what it
// made, and reports it (unless the walk was ended before it).
void retire_front(Extraction* ex) {
    std::unique_ptr<Job> job = std::move(ex->in_flight.front());
    ex->in_flight.pop_front();
    EntryResult result;
    result.status = job->refused;
    result.decoded = job->entry.size;
    if (job->dir) {
        wait_done(ex, *job);
        auto key = ex->final_keys.find(job->key);
        if (--key->second == 0)
            ex->final_keys.erase(key);
        const ContentResult& r = job->result;
        const bool after_stop = ex->stopped;
        bool kept = false;
        if (!after_stop && !r.read_failed && !r.no_memory && !r.write_failed)
            kept = !job->temp_name[0] ||
                   platform_replace(job->dir.get(), job->temp_name, job->final_name.c_str());
        if (!after_stop) {
            result.status = content_status(*job, kept);
            if (job->entry.compressed_size != 0)
                result.decoded = r.decoded;
        }
        if (!kept)
            platform_remove(job->dir.get(),
                            job->temp_name[0] ? job->temp_name : job->final_name.c_str());
        // Entries after a failed read are not part of the result.
        if (after_stop)
            return;
        if (result.status == Status::read_failed) {
            ex->stopped = true;
            std::lock_guard<std::mutex> hold(ex->lock);
            ex->cancelled = true;
        }
    } else if (ex->stopped) {
        return;
    }
    // A file kept as asked is no failure.
    if (result.status != Status::ok && result.status != Status::exists &&
        ex->first_failure == Status::ok)
        ex->first_failure = result.status;
    if (ex->options->on_entry)
        ex->options->on_entry(job->entry, result);
}

void retire_done(Extraction* ex) {
    while (!ex->in_flight.empty()) {
        const Job& front = *ex->in_flight.front();
        if (front.dir && !front.done.load())
            return;
        retire_front(ex);
    }
}

void retire_all(Extraction* ex) {
    while (!ex->in_flight.empty())
        retire_front(ex);
}

// Before an entry's names are touched, every entry in flight that will put a
// file where this one needs a directory is put in place first, so that the
// result is that of one entry after the other. A name that could be a
// temporary file's waits for every entry in flight. Returns the entry's key.
std::string wait_for_names(Extraction* ex, const char* path) {
    bool temp_like = false;
    const std::vector<std::string> keys = path_keys(path, &temp_like);
    if (temp_like)
        retire_all(ex);
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        while (!keys[i].empty() && ex->final_keys.count(keys[i]) && !ex->in_flight.empty())
            retire_front(ex);
    }
    return keys.back();
}

void start_pool(Extraction* ex) {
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
    // they made is removed, and none of them is reported.
    {
        std::lock_guard<std::mutex> hold(lock);
        cancelled = true;
    }
    hand_over(this);
    stop_pool(this);
    for (std::unique_ptr<Job>& job : in_flight) {
        if (!job->out && job->dir)
            platform_remove(job->dir.get(),
                            job->temp_name[0] ? job->temp_name : job->final_name.c_str());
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

// Makes the entry's names and hands its content over. Returns false when the
// walk must end here, because an earlier entry's data could not be read.
bool make_entry(Extraction* ex, const Entry& entry) {
    ex->taken = false;
    if (ex->stopped)
        return false;
    const ExtractOptions& options = *ex->options;
    // A path too long to hold has no name: it cannot be made.
    const bool held = entry.path_length <= kMostHeldPath;
    // The path to make: the entry's own, or what stripping leaves of it.
    std::string stripped;
    if (options.strip_components > 0 && held) {
        stripped = entry.path;
        if (!strip_components(&stripped, options.strip_components))
            return true;  // nothing of it is left to make
    }
    const std::string& target = options.strip_components > 0 ? stripped : entry.path;
    std::unique_ptr<Job> job(new Job);
    job->entry = entry;
    const bool safe = !held || check_path(target.c_str());
    const bool device = safe && held && names_device(target.c_str());
    bool exists = false;
    if (safe && !device && held) {
        ex->path = target;
        job->key = wait_for_names(ex, ex->path.c_str());
        if (ex->stopped)
            return false;
        for (bool trimmed = false;;) {
            const char* file_name = nullptr;
            DirHandle dir = mkdirs(&ex->chain, &ex->path[0], &file_name);
            if (dir && *file_name) {
                // Where nothing stands at the name and no earlier entry in
                // flight will put anything there, the file is made under its
                // own name: nothing can be lost by that, and it saves the
                // rename. Anything else goes under a temporary name and is
                // renamed over it in turn.
                if (!ex->final_keys.count(job->key))
                    job->out = platform_create_new(dir.get(), file_name);
                // Kept: what stands at the name, or what an earlier entry in
                // flight will put there.
                if (options.keep_existing && !job->out &&
                    (ex->final_keys.count(job->key) || platform_name_taken(dir.get(), file_name))) {
                    exists = true;
                    break;
                }
                if (!job->out)
                    job->out = platform_create_temp(dir.get(), job->temp_name);
                if (job->out) {
                    job->dir = dir;
                    job->final_name = file_name;
                }
            }
            if (job->out || (dir && !*file_name) || !platform_out_of_handles())
                break;
            // Out of handles: the entries in flight close theirs, then the
            // chain lets go of its directories; only then is the entry lost.
            dir.reset();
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
    } else if (exists) {
        job->refused = Status::exists;
    } else if (!job->out) {
        job->refused = Status::cannot_create;
    } else {
        ++ex->final_keys[job->key];
    }

    Job* submitted = job->out ? job.get() : nullptr;
    ex->in_flight.push_back(std::move(job));
    ex->taken = true;
    if (submitted && ex->workers.empty()) {
        run_content(*ex, *submitted, ex->main_scratch, false);
        submitted->done.store(true);
    } else if (submitted) {
        // A large entry goes at once; small ones wait for company. This
        // thread hands everything over before it waits for anything.
        ex->batch.push_back(submitted);
        ex->batch_bytes += submitted->entry.compressed_size ? submitted->entry.compressed_size
                                                            : submitted->entry.size;
        if (ex->batch.size() >= kBatchJobs || ex->batch_bytes >= kBatchBytes)
            hand_over(ex);
    }
    retire_done(ex);
    while (ex->in_flight.size() >= ex->most_in_flight && !ex->in_flight.empty())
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
    // Handles are a budget: the chain of open directories and the files in
    // flight (each with its directory) share what the limit leaves. A wrong
    // guess costs a wait, never an entry (extract_entry).
    const uint64_t handles = platform_free_handles();
    const uint64_t held = handles / 4 < kMostHeldDirs ? handles / 4 : kMostHeldDirs;
    ex->chain.most_held = static_cast<size_t>(held);
    const uint64_t files = handles > held + 4 ? (handles - held - 2) / 2 : 1;
    // Each worker takes a thread's stack and heap reservation and its
    // buffers; under a limit on address space, no more start than it holds.
    const uint64_t space = platform_address_space_left();
    if (space / kSpacePerWorker < static_cast<uint64_t>(ex->jobs))
        ex->jobs = space / kSpacePerWorker > 1 ? static_cast<int>(space / kSpacePerWorker) : 1;
    if (ex->jobs > 1)
        start_pool(ex);
    const size_t most = kMostInFlightPerJob * static_cast<size_t>(ex->jobs);
    ex->most_in_flight = ex->jobs == 1 ? 1 : (most < kMostInFlight ? most : kMostInFlight);
    if (files < ex->most_in_flight)
        ex->most_in_flight = static_cast<size_t>(files);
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
