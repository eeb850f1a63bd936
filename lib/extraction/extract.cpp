// The driver of an extraction: walks the archive, decides for each selected
// entry the path to make, makes its directories, takes it into the window of
// entries in flight and hands its file to the pool (or makes it on this
// thread), then reports what is left once the walk ends. How the work is
// shared and ordered is told in extraction.h.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "extraction/extraction.h"

namespace quarnix {
namespace extraction {

namespace {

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

// From a stream: reads the job's data into memory for its worker, once the
// entries in flight leave room for them; where they are too long to hold, or
// the memory cannot be had, every entry before it is put in place and the
// job is made on this thread: from the bytes the walk read and the stream
// still holds (which a long compressed entry is decoded from in pieces, on
// every thread), else reading them as they arrive.
void take_data(Extraction* ex, Job& job) {
    const Entry& entry = job.entry;
    const uint64_t size = entry.compressed_size != 0 ? entry.compressed_size : entry.size;
    bool handed = hand_over_data(size);
    while (handed && !ex->stopped &&
           !job.held.take(*ex->source, ex->lender, ex->ring, entry.data_offset, size)) {
        if (ex->in_flight.empty())
            handed = false;
        else
            retire_front(ex);
    }
    if (!handed && !ex->stopped) {
        retire_all(ex);
        job.alone = true;
        if (ex->lender && !ex->stopped)
            job.held.take_lent(*ex->lender, ex->ring, entry.data_offset, size);
    }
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
    if (target != &entry.path) {
        job->note.reset(new JobNote);
        job->note->made_path = *target;
    }
    const bool safe = !held || (options.plain_colons ? check_path_here(target->c_str())
                                                     : check_path(target->c_str()));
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
    } else if (dir && !*file_name && entry.size == 0) {
        job->directories_only = true;
    } else if (!dir || !*file_name) {
        job->refused = Status::cannot_create;
        if (!dir)
            note_reason(*job);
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
            if (ex->stream && !ex->workers.empty()) {
                take_data(ex, *job);
                if (ex->stopped)
                    return false;
            }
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
    if (submitted && (ex->workers.empty() || submitted->alone)) {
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

Status run_extraction(Extraction* ex, const std::string& root) {
    const ExtractOptions& options = *ex->options;
    ex->chain.root = open_output_root(root);
    fit_budgets(ex);
    ex->final_keys.reserve(ex->most_in_flight);
    uint64_t ended_at = 0;
    WalkOptions walk_options;
    walk_options.recover = options.recover;
    walk_options.cancel = options.cancel;
    walk_options.on_skip = [&](uint64_t from, uint64_t to) {
        // The entries before the stretch are reported first.
        retire_all(ex);
        if (ex->first_failure == Status::ok)
            ex->first_failure = Status::damaged;
        if (options.on_skip)
            options.on_skip(from, to);
    };
    walk_options.on_finding = [&](const Finding& finding) {
        retire_all(ex);
        if (finding.kind != Finding::count_differs && ex->first_failure == Status::ok)
            ex->first_failure = Status::damaged;
        if (options.on_finding)
            options.on_finding(finding);
    };
    const Status walk = walk_entries(
        *ex->source,
        [&](const Entry& entry) {
            if (note_cancel(ex))
                return false;
            if (options.select && !options.select(entry))
                return true;
            return extract_entry(ex, entry);
        },
        &ended_at, &walk_options);
    retire_all(ex);
    stop_pool(ex);
    // A cancel can end the walk as a stream's end would (a read of a pipe
    // fails at a stop): it is no failure of the archive.
    if (note_cancel(ex))
        return Status::cancelled;
    if (walk != Status::ok && !ex->stopped) {
        if (options.on_end)
            options.on_end(walk, ended_at);
        return walk;
    }
    return ex->first_failure;
}

}  // namespace
}  // namespace extraction

Status extract(const Archive& archive, const std::string& root, const ExtractOptions& options) {
    using namespace extraction;
    try {
        std::unique_ptr<Extraction> ex(new Extraction);
        ex->source = archive.impl().source.get();
        ex->file = archive.impl().file;
        ex->options = &options;
        // A stream is read front to back on this thread, its entries made
        // by the workers; a large entry that it still holds whole is split
        // as one from the file.
        ex->stream = archive.impl().source->sequential();
        ex->lender = archive.impl().forward;
        ex->jobs = jobs_for(options.jobs);
        // A large entry's pieces keep to the processors.
        const int split =
            options.jobs > 0 ? ex->jobs : std::min(ex->jobs, platform_processor_count());
        ex->spare_threads.reset(options.split_large && (!ex->stream || ex->lender) ? split - 1 : 0);
        ex->piece = archive.impl().piece;
        ex->pieces_from = archive.impl().pieces_from;
        return run_extraction(ex.get(), root);
    } catch (const std::bad_alloc&) {
        if (options.on_end)
            options.on_end(Status::no_memory, 0);
        return Status::no_memory;
    }
}

}  // namespace quarnix
