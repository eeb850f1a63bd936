#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "extraction.h"
#include "lzss.h"
#include "platform.h"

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
    std::string text;  // the entry's lines so far
    // Set only for an entry whose temporary file was made.
    PlatformFile* out = nullptr;
    DirHandle dir;
    char temp_name[kTempNameSize] = {};  // empty: made at its final name
    std::string final_name;
    std::string key;  // the entry's path as the waiting rule compares it
    uint64_t data_offset = 0;
    uint32_t uncompressed_size = 0;
    uint32_t compressed_size = 0;
    ContentResult result;
    std::atomic<bool> done{false};  // set by the worker once the content is written
};

// A worker's buffers, had when its first entry needs them.
struct Scratch {
    std::unique_ptr<unsigned char[]> input;
    std::unique_ptr<unsigned char[]> window;
    std::unique_ptr<unsigned char[]> second_window;  // for entries written while decoded
};

}  // namespace

struct Extraction {
    const ByteSource* source = nullptr;
    int jobs = 1;
    size_t most_in_flight = 1;
    DirChain chain;
    std::deque<std::unique_ptr<Job>> in_flight;       // in archive order
    std::unordered_map<std::string, int> final_keys;  // of the entries in flight
    bool stopped = false;                             // a read failed: the walk ends
    Scratch main_scratch;

    // The pool; the queue and `idle` are under `lock`. Jobs are handed over in
    // batches, since a hand-over costs more than a small file's content.
    std::vector<Job*> batch;
    uint64_t batch_bytes = 0;
    PlatformLock* lock = nullptr;
    PlatformCond* work_ready = nullptr;
    PlatformCond* job_done = nullptr;
    std::deque<Job*> queue;
    bool closing = false;
    bool cancelled = false;
    std::atomic<bool> main_waiting{false};
    int idle = 0;  // workers waiting for work
    std::vector<PlatformThread*> workers;
};

namespace {

bool have_buffer(std::unique_ptr<unsigned char[]>& buffer, size_t size) {
    if (!buffer)
        buffer.reset(new (std::nothrow) unsigned char[size]);
    return buffer != nullptr;
}

void copy_stored(const ByteSource& source, Job& job, Scratch& scratch) {
    unsigned char fallback[4096];
    unsigned char* buffer = fallback;
    size_t buffer_size = sizeof fallback;
    if (have_buffer(scratch.input, kInputChunk)) {
        buffer = scratch.input.get();
        buffer_size = kInputChunk;
    }
    bool write_failed = false;
    const uint64_t copied = source.copy_to(job.data_offset, job.uncompressed_size, job.out, buffer,
                                           buffer_size, &write_failed);
    job.result.write_failed = write_failed;
    job.result.read_failed = !write_failed && copied < job.uncompressed_size;
}

// A second thread that writes one window of a large entry while the next one
// is decoded. One window is handed over at a time.
struct Writer {
    PlatformLock* lock = nullptr;
    PlatformCond* cond = nullptr;
    PlatformThread* thread = nullptr;
    PlatformFile* out = nullptr;
    const unsigned char* data = nullptr;
    size_t size = 0;
    bool has_work = false;
    bool quit = false;
    bool failed = false;
};

void writer_main(void* arg) {
    Writer* w = static_cast<Writer*>(arg);
    platform_lock(w->lock);
    for (;;) {
        while (!w->has_work && !w->quit)
            platform_wait(w->cond, w->lock);
        if (!w->has_work)
            break;
        const unsigned char* data = w->data;
        const size_t size = w->size;
        platform_unlock(w->lock);
        const bool written = platform_write(w->out, data, size);
        platform_lock(w->lock);
        w->failed = w->failed || !written;
        w->has_work = false;
        platform_wake_all(w->cond);
    }
    platform_unlock(w->lock);
}

// Waits until the writer is done with the window before, then hands it
// `data`. Returns false once a write has failed.
bool writer_hand(Writer* w, const unsigned char* data, size_t size) {
    platform_lock(w->lock);
    while (w->has_work)
        platform_wait(w->cond, w->lock);
    const bool ok = !w->failed;
    if (ok && size > 0) {
        w->data = data;
        w->size = size;
        w->has_work = true;
        platform_wake_all(w->cond);
    }
    platform_unlock(w->lock);
    return ok;
}

bool writer_start(Writer* w, PlatformFile* out) {
    w->out = out;
    w->lock = platform_new_lock();
    w->cond = platform_new_cond();
    if (w->lock && w->cond)
        w->thread = platform_start_thread(writer_main, w);
    if (w->thread)
        return true;
    if (w->cond)
        platform_free_cond(w->cond);
    if (w->lock)
        platform_free_lock(w->lock);
    return false;
}

// Waits for the last window and ends the thread. Returns false when any write
// failed.
bool writer_finish(Writer* w) {
    platform_lock(w->lock);
    while (w->has_work)
        platform_wait(w->cond, w->lock);
    w->quit = true;
    platform_wake_all(w->cond);
    const bool ok = !w->failed;
    platform_unlock(w->lock);
    platform_join_thread(w->thread);
    platform_free_cond(w->cond);
    platform_free_lock(w->lock);
    return ok;
}

// Reads the stream in chunks and decodes it window by window, writing each
// window as it fills; a large entry's windows are written by a second thread
// while the next one is decoded. After a failed write decoding goes on
// without writing, so that the listing can still say whether the stream
// ended early.
void decompress_out(const ByteSource& source, Job& job, Scratch& scratch, bool overlap) {
    ContentResult& result = job.result;
    if (!have_buffer(scratch.input, kInputChunk) || !have_buffer(scratch.window, kWindowSize)) {
        result.no_memory = true;
        return;
    }
    Writer writer;
    overlap = overlap && job.uncompressed_size >= kOverlapSize &&
              have_buffer(scratch.second_window, kWindowSize) && writer_start(&writer, job.out);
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
            result.write_failed = !writer_hand(&writer, window + kLzssHistory, pos - kLzssHistory);
        } else {
            result.write_failed =
                !platform_write(job.out, window + kLzssHistory, pos - kLzssHistory);
        }
    };
    LzssDecoder decoder;
    lzss_decoder_init(&decoder, job.uncompressed_size);
    const unsigned char* in = input;
    const unsigned char* in_end = input;
    uint64_t consumed = 0;
    for (;;) {
        if (in == in_end) {
            if (consumed == job.compressed_size)
                break;
            const uint64_t left = job.compressed_size - consumed;
            const size_t want = left < kInputChunk ? static_cast<size_t>(left) : kInputChunk;
            const size_t got = source.read_at(job.data_offset + consumed, input, want);
            if (got < want) {
                result.read_failed = true;
                break;
            }
            in = input;
            in_end = input + got;
            consumed += got;
        }
        lzss_decode_window(&decoder, window, kWindowSize, &pos, &in, in_end);
        if (decoder.remaining == 0)
            break;
        if (kWindowSize - pos < 18) {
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
    }
    if (!result.read_failed)
        flush();
    if (overlap && !writer_finish(&writer))
        result.write_failed = true;
    result.decoded = decoder.produced;
}

void run_content(const ByteSource& source, Job& job, Scratch& scratch, bool overlap) {
    if (job.compressed_size != 0) {
        decompress_out(source, job, scratch, overlap);
    } else {
        copy_stored(source, job, scratch);
    }
    // The close can report a failed write too.
    if (!platform_close(job.out))
        job.result.write_failed = true;
    job.out = nullptr;
}

void worker_main(void* arg) {
    Extraction* ex = static_cast<Extraction*>(arg);
    Scratch scratch;
    platform_lock(ex->lock);
    for (;;) {
        while (ex->queue.empty() && !ex->closing) {
            ++ex->idle;
            platform_wait(ex->work_ready, ex->lock);
            --ex->idle;
        }
        if (ex->queue.empty())
            break;
        Job* job = ex->queue.front();
        ex->queue.pop_front();
        const bool cancelled = ex->cancelled;
        platform_unlock(ex->lock);
        if (cancelled) {
            platform_close(job->out);
            job->out = nullptr;
        } else {
            run_content(*ex->source, *job, scratch, true);
        }
        // Paired with the walk's thread, which sets main_waiting before it
        // looks at done: one of the two sees the other's store.
        job->done.store(true);
        platform_lock(ex->lock);
        if (ex->main_waiting.load())
            platform_wake_one(ex->job_done);
    }
    platform_unlock(ex->lock);
}

void print_size_lines(const _PRE& entry, std::string& text) {
    char line[96];
    if (entry.compressed_size != 0) {
        std::snprintf(line, sizeof line, "\t\t-Compressed size: %" PRIu32 " bytes\n",
                      entry.compressed_size);
        text += line;
        std::snprintf(line, sizeof line, "\t\t-Uncompressed size: %" PRIu32 " bytes\n",
                      entry.uncompressed_size);
        text += line;
        if (entry.uncompressed_size == 0) {
            text += "\t\t-Ratio: n/a\n";
        } else {
            const uint64_t ratio = uint64_t{entry.compressed_size} * 100 / entry.uncompressed_size;
            std::snprintf(line, sizeof line, "\t\t-Ratio: %" PRIu64 "%%\n", ratio);
            text += line;
        }
    } else {
        text += "\t\t-Uncompressed\n";
        std::snprintf(line, sizeof line, "\t\t-Size: %" PRIu32 " bytes\n", entry.uncompressed_size);
        text += line;
    }
}

// Queues the batch of jobs for the workers.
void hand_over(Extraction* ex) {
    if (ex->batch.empty())
        return;
    platform_lock(ex->lock);
    ex->queue.insert(ex->queue.end(), ex->batch.begin(), ex->batch.end());
    if (ex->idle > 0)
        platform_wake_one(ex->work_ready);
    platform_unlock(ex->lock);
    ex->batch.clear();
    ex->batch_bytes = 0;
}

// Waits for the oldest entry in flight, puts it in place or removes what it
// made, and prints its lines (unless the walk was ended before it).
void retire_front(Extraction* ex) {
    std::unique_ptr<Job> job = std::move(ex->in_flight.front());
    ex->in_flight.pop_front();
    if (job->dir) {
        if (!job->done.load()) {
            hand_over(ex);
            platform_lock(ex->lock);
            ex->main_waiting.store(true);
            // Work still queued gets every idle worker now that this thread
            // waits anyway.
            if (!ex->queue.empty() && ex->idle > 0)
                platform_wake_all(ex->work_ready);
            while (!job->done.load())
                platform_wait(ex->job_done, ex->lock);
            ex->main_waiting.store(false);
            platform_unlock(ex->lock);
        }
        auto key = ex->final_keys.find(job->key);
        if (--key->second == 0)
            ex->final_keys.erase(key);
        const ContentResult& r = job->result;
        const bool after_stop = ex->stopped;
        bool keep = false;
        if (!after_stop && !r.read_failed && !r.no_memory && !r.write_failed)
            keep = !job->temp_name[0] ||
                   platform_replace(job->dir.get(), job->temp_name, job->final_name.c_str());
        if (after_stop) {
            // Entries after a failed read are not part of the result.
        } else if (!keep && platform_is_directory(job->dir.get(), job->final_name.c_str())) {
            // A directory at the file's name stays; it is found only now, since
            // looking for one first would cost every entry a look-up.
            job->text += "\t\t-Could not create this file!\n";
        } else if (r.read_failed) {
            job->text += "\tCould not read this file!\n";
            ex->stopped = true;
            if (ex->lock) {
                platform_lock(ex->lock);
                ex->cancelled = true;
                platform_unlock(ex->lock);
            }
        } else if (r.no_memory) {
            job->text += "\t\t-Not enough memory to decode this file!\n";
        } else {
            if (job->compressed_size != 0 && r.decoded < job->uncompressed_size) {
                char line[96];
                std::snprintf(line, sizeof line,
                              "\t\t-Compressed data ended early: %" PRIu64 " of %" PRIu32
                              " bytes!\n",
                              r.decoded, job->uncompressed_size);
                job->text += line;
            }
            if (r.write_failed) {
                job->text += "\t\t-Could not write this file!\n";
            } else if (!keep) {
                job->text += "\t\t-Could not create this file!\n";
            }
        }
        if (!keep)
            platform_remove(job->dir.get(),
                            job->temp_name[0] ? job->temp_name : job->final_name.c_str());
        if (after_stop)
            return;
    } else if (ex->stopped) {
        return;
    }
    std::fwrite(job->text.data(), 1, job->text.size(), stdout);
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
    ex->lock = platform_new_lock();
    ex->work_ready = platform_new_cond();
    ex->job_done = platform_new_cond();
    if (ex->lock && ex->work_ready && ex->job_done) {
        for (int i = 0; i < ex->jobs; ++i) {
            PlatformThread* thread = platform_start_thread(worker_main, ex);
            if (!thread)
                break;
            ex->workers.push_back(thread);
        }
    }
    if (ex->workers.empty()) {
        // Without a worker everything runs on this thread.
        if (ex->job_done)
            platform_free_cond(ex->job_done);
        if (ex->work_ready)
            platform_free_cond(ex->work_ready);
        if (ex->lock)
            platform_free_lock(ex->lock);
        ex->lock = nullptr;
        ex->work_ready = ex->job_done = nullptr;
        ex->jobs = 1;
    }
}

void stop_pool(Extraction* ex) {
    if (!ex->lock)
        return;
    platform_lock(ex->lock);
    ex->closing = true;
    platform_wake_all(ex->work_ready);
    platform_unlock(ex->lock);
    for (PlatformThread* thread : ex->workers)
        platform_join_thread(thread);
    platform_free_cond(ex->job_done);
    platform_free_cond(ex->work_ready);
    platform_free_lock(ex->lock);
}

}  // namespace

uint64_t ByteSource::copy_to(uint64_t offset, uint64_t size, PlatformFile* out,
                             unsigned char* buffer, size_t buffer_size, bool* write_failed) const {
    *write_failed = false;
    uint64_t done = 0;
    while (done < size) {
        const size_t want =
            size - done < buffer_size ? static_cast<size_t>(size - done) : buffer_size;
        const size_t got = read_at(offset + done, buffer, want);
        if (got > 0 && !platform_write(out, buffer, got)) {
            *write_failed = true;
            return done + got;
        }
        done += got;
        if (got < want)
            break;
    }
    return done;
}

size_t FileSource::read_at(uint64_t offset, unsigned char* buffer, size_t size) const {
    return platform_read_at(file_, offset, buffer, size);
}

uint64_t FileSource::copy_to(uint64_t offset, uint64_t size, PlatformFile* out,
                             unsigned char* buffer, size_t buffer_size, bool* write_failed) const {
    // What the kernel does not copy goes through the buffer, which also tells
    // a failed read from a failed write.
    const uint64_t done = platform_copy_in_kernel(file_, offset, size, out);
    return done +
           ByteSource::copy_to(offset + done, size - done, out, buffer, buffer_size, write_failed);
}

size_t MemorySource::read_at(uint64_t offset, unsigned char* buffer, size_t size) const {
    if (offset >= length_)
        return 0;
    const uint64_t left = length_ - offset;
    const size_t n = left < size ? static_cast<size_t>(left) : size;
    std::memcpy(buffer, data_ + offset, n);
    return n;
}

int extraction_jobs() {
    const char* value = platform_getenv("QUARNIX_JOBS");
    if (value && *value) {
        int jobs = 0;
        const char* p = value;
        while (*p >= '0' && *p <= '9' && jobs <= 256)
            jobs = jobs * 10 + (*p++ - '0');
        if (*p == '\0' && jobs >= 1 && jobs <= 256)
            return jobs;
    }
    const int processors = platform_processor_count();
    return processors > 256 ? 256 : processors;
}

Extraction* extraction_begin(const ByteSource& source, int jobs) {
    Extraction* ex = new (std::nothrow) Extraction;
    if (!ex)
        return nullptr;
    ex->source = &source;
    ex->jobs = jobs < 1 ? 1 : jobs;
    ex->chain.root = open_output_root();
    if (ex->jobs > 1)
        start_pool(ex);
    const size_t most = kMostInFlightPerJob * static_cast<size_t>(ex->jobs);
    ex->most_in_flight = ex->jobs == 1 ? 1 : (most < kMostInFlight ? most : kMostInFlight);
    return ex;
}

bool extract_entry(Extraction* ex, _PRE* entry, uint64_t data_offset, std::string lines) {
    if (ex->stopped)
        return false;
    std::unique_ptr<Job> job(new Job);
    job->text = std::move(lines);
    // A path too long to hold has no name: it cannot be made.
    const bool safe = !entry->name || check_path(entry->name);
    const bool device = safe && entry->name && names_device(entry->name);
    if (safe && !device && entry->name) {
        job->key = wait_for_names(ex, entry->name);
        if (ex->stopped)
            return false;
        const char* file_name = nullptr;
        DirHandle dir = mkdirs(&ex->chain, entry->name, &file_name);
        if (dir && *file_name) {
            // Where nothing stands at the name and no earlier entry in flight
            // will put anything there, the file is made under its own name:
            // nothing can be lost by that, and it saves the rename. Anything
            // else goes under a temporary name and is renamed over it in turn.
            if (!ex->final_keys.count(job->key))
                job->out = platform_create_new(dir.get(), file_name);
            if (!job->out)
                job->out = platform_create_temp(dir.get(), job->temp_name);
            if (job->out) {
                job->dir = dir;
                job->final_name = file_name;
            }
        }
    }
    print_size_lines(*entry, job->text);
    if (!safe || device) {
        job->text += "\t\t-Unsafe path, not extracted!\n";
    } else if (!job->out) {
        job->text += "\t\t-Could not create this file!\n";
    } else {
        job->data_offset = data_offset;
        job->uncompressed_size = entry->uncompressed_size;
        job->compressed_size = entry->compressed_size;
        ++ex->final_keys[job->key];
    }

    Job* submitted = job->out ? job.get() : nullptr;
    ex->in_flight.push_back(std::move(job));
    if (submitted && !ex->lock) {
        run_content(*ex->source, *submitted, ex->main_scratch, false);
        submitted->done.store(true);
    } else if (submitted) {
        // A large entry goes at once; small ones wait for company. This
        // thread hands everything over before it waits for anything.
        ex->batch.push_back(submitted);
        ex->batch_bytes +=
            submitted->compressed_size ? submitted->compressed_size : submitted->uncompressed_size;
        if (ex->batch.size() >= kBatchJobs || ex->batch_bytes >= kBatchBytes)
            hand_over(ex);
    }
    retire_done(ex);
    while (ex->in_flight.size() >= ex->most_in_flight && !ex->in_flight.empty())
        retire_front(ex);
    return !ex->stopped;
}

void extraction_print(Extraction* ex, const std::string& text) {
    retire_all(ex);
    if (!ex->stopped)
        std::fwrite(text.data(), 1, text.size(), stdout);
}

void extraction_end(Extraction* ex) {
    retire_all(ex);
    stop_pool(ex);
    delete ex;
}
