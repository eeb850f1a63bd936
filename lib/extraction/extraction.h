// The state of one extraction, shared by the files that run it:
//   extract.cpp         the driver: walks the archive, decides each entry's
//                       names and directories, hands its file to the pool;
//   entry_content.cpp   one entry's file: made, its content copied or decoded
//                       in windows, closed, renamed over its name;
//   extract_pool.cpp    the workers and the shards that run the entries' tasks;
//   extract_order.cpp   the ordering protocol: which entry waits for which,
//                       confirming, putting in place and reporting in order;
//   extract_budgets.cpp the memory and handle budgets;
//   key_counts.h/.cpp   the table of the keys of the entries in flight.
//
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
// calling thread in archive order. From a stream (a pipe) the calling thread
// only walks and reads: each entry's data stay in the blocks the stream read
// them into, lent within a budget, and are handed to its shard with the
// entry; one too long to hand over is made on the calling thread once every
// entry before it is in place, from the blocks where the walk read it whole.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "extraction/key_counts.h"
#include "extraction/paths.h"
#include "platform/platform.h"
#include "quarnix/extract.h"
#include "quarnix/lzss.h"
#include "reader/archive_impl.h"
#include "reader/forward_source.h"

namespace quarnix {
namespace extraction {

// A worker reads a compressed stream in chunks of this size and decodes it
// into a window of this much output after the 4096 bytes of history.
constexpr size_t kInputChunk = 256 << 10;
constexpr size_t kWindowOutput = 1 << 20;
constexpr size_t kWindowSize = kLzssHistory + kWindowOutput;

// What the content work of one entry found.
struct ContentResult {
    bool no_memory = false;
    bool read_failed = false;
    bool write_failed = false;
    uint64_t decoded = 0;  // compressed entries: bytes the stream gave
    uint32_t crc = 0;      // of the bytes written, when checked
};

enum class Made : unsigned char { nothing, final_name, temp_name };

// From a stream, the memory that holds the data of the entries in flight:
// one block, used front to back and given back in the same order, since
// entries are taken and retired in archive order. Had once, so that no
// entry costs an allocation or fresh pages. Where the stream lends its own
// bytes, the ring only counts them: from the oldest lent to the newest, at
// most its capacity.
class DataRing {
  public:
    // A stretch of `size` bytes (at most the ring's capacity), or null when
    // the stretches in use leave no room for it or the ring cannot be had.
    unsigned char* take(uint64_t size);
    // True, and counted, when the stream bytes [offset, offset + size) lent
    // after those counted before keep what is lent within the capacity.
    bool count_lent(uint64_t offset, uint64_t size);
    // Gives back the oldest stretch still in use (`lent`: the oldest
    // counted).
    void give_back(bool lent);

  private:
    struct Stretch {
        uint64_t at;
        uint64_t size;
    };
    std::unique_ptr<unsigned char[]> bytes_;
    bool failed_ = false;
    uint64_t head_ = 0;  // where the next stretch goes, unless it must wrap
    std::deque<Stretch> used_;
    std::deque<Stretch> lent_;
};

// From a stream, an entry's data as the calling thread read them, for the
// worker that makes its file: lent by the stream where it can lend them,
// else copied into the ring; read at the archive's own offsets, so that the
// content work reads them as it reads a file.
class HeldData : public Source {
  public:
    // The end of the data held, so that reads past it come short.
    uint64_t length() const override { return base_ + size_; }
    // Reads up to `size` bytes at `offset` of the archive into `buffer`;
    // returns how many of them are held.
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override;
    // Holds `size` bytes at `offset` of `stream`: lent by `lender` (null, or
    // `stream` itself) where it still has them all, else read into a stretch
    // of `ring`. False when the ring has no room (nothing held then). Fewer
    // arrive where the stream ends, and the reads past them come short.
    bool take(const Source& stream, const ForwardSource* lender, DataRing& ring, uint64_t offset,
              uint64_t size);
    // Holds them only where `lender` lends them all, counted in `ring`:
    // false (nothing held) otherwise.
    bool take_lent(const ForwardSource& lender, DataRing& ring, uint64_t offset, uint64_t size);
    // Forgets the bytes (the ring's stretch is given back by its owner).
    void release();
    // Lets the stream's blocks go once nothing will read them again, so
    // that the stream reads into blocks still in the caches; size() and
    // lent() stay, for the ring's count.
    void let_blocks_go() { lease_.release(); }
    // Sets `*bytes` to the bytes held from the `at`-th on (below size()) and
    // returns how many follow there in one piece of memory.
    size_t span(uint64_t at, const unsigned char** bytes) const;
    uint64_t size() const { return size_; }
    bool held() const { return held_; }
    // Held as lent by the stream, not in the ring.
    bool lent() const { return lent_; }

  private:
    // Keeps what `lease_` holds where `ring` has room to count it.
    bool keep_lent(DataRing& ring, uint64_t offset, uint64_t size);

    StreamLease lease_;
    const unsigned char* bytes_ = nullptr;
    bool held_ = false;
    bool lent_ = false;
    uint64_t base_ = 0;
    uint64_t size_ = 0;
};

// Where a job stands; written by the thread that runs it, read by the caller.
enum Stage : int {
    kQueued = 0,
    kWritten = 1,  // its file made, written and closed (or nothing made)
    kFinal = 2,    // renamed over its name too, where it had to be
};

struct JobNote {
    std::string made_path;  // the path made, where stripping changed it
    std::string reason;     // the system's words for a file not made or not written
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
    // An empty entry whose path ends in a separator: the directories it
    // names are made, and nothing else.
    bool directories_only = false;
    HeldData held;       // from a stream: its data, read on the calling thread
    bool alone = false;  // from a stream: made on the calling thread
    // Set by the thread that makes it.
    PlatformFile* out = nullptr;
    Made made = Made::nothing;
    char temp_name[kTempNameSize] = {};
    Status outcome = Status::ok;  // exists or cannot_create when no file was made
    // What is said of it beyond its status, held apart and only where there
    // is something, so that the many jobs in flight stay small.
    std::unique_ptr<JobNote> note;
    bool handles_short = false;  // made nothing for want of handles: tried again alone
    bool renamed = false;
    ContentResult result;
    std::atomic<int> stage{kQueued};

    void reset() {
        refused = Status::ok;
        dir.reset();
        new_dir = use_temp = after_stop = directories_only = alone = false;
        held.release();
        out = nullptr;
        made = Made::nothing;
        temp_name[0] = '\0';
        outcome = Status::ok;
        handles_short = renamed = false;
        note.reset();
        result = ContentResult();
        stage.store(kQueued, std::memory_order_relaxed);
    }
};

// Keeps the system's words for the last failed call as the job's reason, on
// the thread that made the call; nothing when memory for them runs out.
void note_reason(Job& job);

struct Task {
    Job* job;
    bool rename;  // else: make, write and close
};

struct Shard {
    std::vector<Task> tasks;  // under the pool's lock
    bool queued = false;      // runnable or running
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
    // Read front to back: the calling thread reads each entry's data and the
    // workers take them from memory.
    bool stream = false;
    const ForwardSource* lender = nullptr;  // a stream that lends its bytes
    DataRing ring;                          // the data held by the entries in flight
    const ExtractOptions* options = nullptr;
    int jobs = 1;
    // Threads that large entries may add to their workers' (split_large),
    // and the pieces they are worked in.
    mutable SpareThreads spare_threads{0};
    size_t piece = 0;
    uint64_t pieces_from = 0;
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
    // The directory keys of the last entry walked, at none of which an entry
    // in flight made a file once it had waited.
    std::vector<uint64_t> clear_dirs;
    std::vector<std::unique_ptr<Job>> spare;
    bool stopped = false;           // a read failed, or the caller cancelled: the walk ends
    bool caller_cancelled = false;  // seen on the calling thread, so the walk ends cancelled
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

    // Removes what the entries still in flight made and did not put in place.
    ~Extraction();
};

// True once the caller's cancel flag reads true; for any thread.
inline bool cancel_set(const ExtractOptions& options) {
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

// True for a job of a stream whose data are all in memory: a stop lets it
// finish and keeps it, as it kept the entries made before the stream was
// waited for, since nothing more need arrive for it.
inline bool data_in_memory(const Job& job) {
    const Entry& e = job.entry;
    return job.held.held() &&
           job.held.size() == (e.compressed_size != 0 ? e.compressed_size : e.size);
}

// entry_content.cpp

// Makes the job's file (under its own name or a temporary one), setting
// `job.out` and `job.made`, or `job.outcome`/`job.handles_short` when none
// can be made. Touches only the job's directory.
void make_file(const Extraction& ex, Job& job);

// Runs the job's content into `job.out` with `scratch`'s buffers (had here);
// `overlap` lets a large entry be written by a second thread. Sets
// `job.result`; with `no_memory` set nothing was written, to be tried again.
void try_content(const Extraction& ex, Job& job, Scratch& scratch, bool overlap);

// Closes `job.out`, noting a failed close as a failed write.
void close_content(Job& job);

// Makes, writes and closes the job's file on the calling thread, alone.
void run_alone(Extraction* ex, Job& job);

// Renames the job's temporary file over its name; sets `job.renamed`.
void rename_over(Job& job);

// extract_pool.cpp

// Starts up to `ex->jobs` workers and their shards; with none, `ex->jobs`
// becomes 1 and everything runs on the calling thread.
void start_pool(Extraction* ex);

// Hands what is pending to the shards, lets the workers finish and joins them.
void stop_pool(Extraction* ex);

// Queues a task for the job's shard (`rename`: rename over its name; else
// make, write and close); handed over in batches.
void queue_task(Extraction* ex, Job& job, bool rename);

// Waits on the calling thread until `job` reaches `stage`.
void wait_stage(Extraction* ex, const Job& job, int stage);

// extract_budgets.cpp

// The workers for `requested` (0: one per processor, two where there are
// two to four), at most 256.
int jobs_for(int requested);

// Fits `ex->jobs`, the chain's held directories and the window of entries in
// flight to the handles and address space the process has, and starts the
// pool when more than one worker fits.
void fit_budgets(Extraction* ex);

// True when the window of entries in flight holds all it may.
bool in_flight_full(const Extraction& ex);

// From a stream: true when an entry whose data are `size` bytes long is read
// into memory and handed to a worker, false when it is made on the calling
// thread once every entry before it is in place.
bool hand_over_data(uint64_t size);

// The bytes of a stream's data ring.
uint64_t data_ring_size();

// Called by a worker, `hold` unlocked, when its buffers could not be had: lets
// go of `scratch` and waits until another worker finishes (returns false, to
// try again) or, when every worker at content waits so, until its turn to try
// alone (returns true; the caller then clears `last_try_taken`).
bool wait_for_memory(Extraction* ex, std::unique_lock<std::mutex>& hold, Scratch& scratch);

// extract_order.cpp

// Puts every entry in flight that makes a file where `path` needs a
// directory in place first (all of them when a name could be a temporary
// file's); fills `ex->keys` for `path`.
void wait_for_names(Extraction* ex, const char* path);

// True when an entry in flight will put a file at exactly `key`.
bool key_in_flight(const Extraction& ex, const std::string& key, uint64_t hash);

// Reports the oldest entry in flight once it is in place (or what it made is
// removed), and keeps its job for reuse.
void retire_front(Extraction* ex);

// Confirms and reports what is ready, in archive order, without waiting.
void retire_done(Extraction* ex);

// Reports every entry in flight, waiting for each.
void retire_all(Extraction* ex);

// Once the caller's cancel flag reads true, ends the walk: no entry that is
// not confirmed yet is kept or reported. Returns true once it has.
bool note_cancel(Extraction* ex);

}  // namespace extraction
}  // namespace quarnix
