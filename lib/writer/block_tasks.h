// The files to pack cut into blocks that workers read, check and encode at
// once, handed back to the entry writer strictly in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/lzss_block.h"
#include "quarnix/status.h"
#include "writer/item.h"
#include "writer/settings.h"

namespace quarnix {
namespace writing {

// One block of one file: the unit that workers read, check and encode.
struct Task {
    size_t file;      // index into the files
    uint64_t offset;  // of the block in its file
    size_t size;      // at most kLzssBlock; 0 only for an empty file
    bool first, last;
};

enum class Outcome { kPending, kDone, kCannotOpen, kCannotRead, kChanged, kNoMemory, kCancelled };

// The status a failed task's outcome stands for.
Status outcome_status(Outcome outcome);

// A task's block read and encoded, from the worker that ran it to the writer.
struct Slot {
    std::vector<unsigned char> image;  // the block's history, then the block
    LzssItems items;
    Outcome outcome = Outcome::kPending;
    FileStamp stamp;   // the file's, before and after the block was read
    uint32_t crc = 0;  // of the block alone, taken by the worker when storing
};

// The block at offset kLzssHistory of a slot's image.
constexpr size_t kHistory = kLzssHistory;

// Workers take the tasks in order and the writer retires them strictly in
// order, so the archive is the same whatever the number of jobs. A task may
// start once the tasks in flight with it, from the oldest not yet retired,
// weigh no more than the budget of (2 * jobs + 4) MiB: memory is bounded by
// bytes, and one large block does not hold up the small files behind it.
// Retired slots keep their buffers for the next tasks, at most jobs + 1 of
// them, so that later blocks go into memory already mapped.
class BlockPipeline {
  public:
    // Plans the tasks of `files` (every file at least one, an empty one
    // too); both must outlive the pipeline. Starts no thread.
    BlockPipeline(const std::vector<Item>& files, const Settings& settings);
    // Stops the workers and waits for them.
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // Starts up to `settings.jobs` workers; where not even one can start,
    // wait() runs each task on the caller. False only when memory runs out.
    bool start();

    // The tasks in the order they are retired.
    const std::vector<Task>& tasks() const { return tasks_; }

    // Waits until task `t` (the next one not retired) is run, and gives its
    // slot, whose outcome tells how it went.
    Slot& wait(size_t t);

    // Takes back task `t`'s slot (after wait(t)) and lets the tasks that
    // waited for it start.
    void retire(size_t t);

  private:
    void plan();
    void work();
    void stop();

    const std::vector<Item>& files_;
    const Settings& settings_;
    std::vector<Task> tasks_;
    std::vector<size_t> start_after_;  // retired tasks that task t needs
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable done_;  // the writer waits for a task
    // A worker waits on the one of the task whose retiring lets it start.
    std::vector<std::condition_variable> free_;
    size_t retired_ = 0;
    bool stop_ = false;
    std::vector<Slot> spare_;
    size_t max_spare_ = 1;
    std::atomic<size_t> next_{0};
    std::vector<std::thread> workers_;
    std::unique_ptr<LzssScratch> own_scratch_;  // set when the caller runs the tasks
};

}  // namespace writing
}  // namespace quarnix
