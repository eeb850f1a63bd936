// The ordering protocol: which entry waits for which before its names are
// touched, confirming each written entry once every earlier one was read,
// having its temporary file renamed over its name, removing what a failed
// entry made, and reporting results in archive order. Runs on the calling
// thread only; touches the entries in flight, the key table and the pool's
// queue, never a worker's buffers.
#include <memory>
#include <string>
#include <vector>

#include "extraction/extraction.h"

namespace quarnix {
namespace extraction {

namespace {

// What became of a job, once it is in place or removed.
Status job_status(const Job& job, bool kept, bool check_crc) {
    if (job.refused != Status::ok)
        return job.refused;
    if (job.directories_only)
        return Status::ok;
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
    if (check_crc && r.crc != job.entry.crc)
        return Status::crc_mismatch;
    return Status::ok;
}

// From a stream, a caller's stop ends the walk where it waits for more, and
// what the entries walked before it need is all in memory: they are made
// and kept, as they were before the wait.
bool kept_at_stop(const Extraction& ex, const Job& job) {
    return ex.stream && ex.caller_cancelled && (!job.dir || data_in_memory(job));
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
        // A worker that cut this job short for the cancel saw the flag set
        // before its stage, so it reads true here too; and a read that failed
        // for the stop is no failure of the archive.
        note_cancel(ex);
        if (ex->stopped && !kept_at_stop(*ex, job)) {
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
    } else if (ex->stopped && !kept_at_stop(*ex, job)) {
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

}  // namespace

bool note_cancel(Extraction* ex) {
    if (!ex->caller_cancelled && cancel_set(*ex->options)) {
        ex->stopped = true;
        ex->caller_cancelled = true;
        ex->cancelled.store(true);
    }
    return ex->caller_cancelled;
}

namespace {

// Confirms every job written by now, in order, without waiting.
void confirm_written(Extraction* ex) {
    while (ex->confirmed < ex->in_flight.size() && confirm_next(ex, false)) {
    }
}

}  // namespace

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
    if (job.held.held())
        ex->ring.give_back(job.held.lent());
    if (job.new_dir)
        --ex->new_dirs;
    std::unique_ptr<Job> held = std::move(ex->in_flight.front());
    ex->in_flight.pop_front();
    --ex->confirmed;
    if (!job.after_stop) {
        EntryResult result;
        result.status = job_status(job, kept, ex->options->check_crc);
        result.crc = job.made != Made::nothing ? job.result.crc : 0;
        result.decoded = job.entry.compressed_size != 0 && job.made != Made::nothing
                             ? job.result.decoded
                             : job.entry.size;
        const std::string no_words;
        const std::string& reason = job.note ? job.note->reason : no_words;
        if (result.status == Status::write_failed)
            result.reason = reason;
        else if (result.status == Status::cannot_create)
            // A file made and not kept with no word from the system: a
            // directory stood at its name.
            result.reason =
                !reason.empty() || job.made == Made::nothing ? reason : "Is a directory";
        if (job.note)
            result.path = job.note->made_path;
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

// Before an entry's names are touched, every entry in flight that will put a
// file where this one needs a directory is put in place first, so that the
// result is that of one entry after the other. A name that could be a
// temporary file's waits for every entry in flight. Between two entries the
// table only gains the earlier one's own key, which is none of the
// directories the two share unless its name is "." (or, where names fold
// case, dots and spaces alone), where no file can be made: the directories
// shared with the entry before need no look-up.
void wait_for_names(Extraction* ex, const char* path) {
    path_keys(path, &ex->keys);
    if (ex->keys.temp_like)
        retire_all(ex);
    const std::vector<uint64_t>& dirs = ex->keys.dirs;
    std::vector<uint64_t>& clear = ex->clear_dirs;
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (i < clear.size() && clear[i] == dirs[i])
            continue;
        while (ex->final_keys.contains(dirs[i]) && !ex->in_flight.empty())
            retire_front(ex);
    }
    clear = dirs;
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

}  // namespace extraction
}  // namespace quarnix
