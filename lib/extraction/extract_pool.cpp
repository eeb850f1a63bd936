// The pool: the workers and the shards whose tasks they run, each shard's in
// archive order on one worker at a time, and the hand-over of tasks from the
// calling thread in batches. Touches the jobs' stages and, through
// entry_content, their files; the order in which jobs are confirmed and
// reported is extract_order's.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "extraction/extraction.h"

namespace quarnix {
namespace extraction {

namespace {

// Shards per worker: directories that share a shard wait for each other.
constexpr size_t kShardsPerJob = 8;

// Tasks are handed to the shards this many, or this many bytes, at a time,
// since a hand-over costs more than a small file's content.
constexpr size_t kBatchTasks = 32;
constexpr uint64_t kBatchBytes = 256 << 10;

// Makes, writes and closes a job's file on a worker; entries walked after a
// failed read or a cancel are left alone.
void run_written(Extraction* ex, Job& job, Scratch& scratch, std::unique_lock<std::mutex>& hold) {
    if (!data_in_memory(job) && (ex->cancelled.load() || cancel_set(*ex->options)))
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
    // Its content is written: nothing reads its data again.
    job.held.let_blocks_go();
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
        for (int i = 0; i < woken; ++i)
            ex->work_ready.notify_one();
    }
    ex->pending.clear();
    ex->pending_bytes = 0;
}

}  // namespace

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

}  // namespace extraction
}  // namespace quarnix
