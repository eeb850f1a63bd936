#include "writer/block_tasks.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "quarnix/crc32.h"

namespace quarnix {
namespace writing {

Status outcome_status(Outcome outcome) {
    switch (outcome) {
        case Outcome::kCannotOpen:
            return Status::cannot_open;
        case Outcome::kCannotRead:
            return Status::read_failed;
        case Outcome::kChanged:
            return Status::changed;
        case Outcome::kNoMemory:
            return Status::no_memory;
        case Outcome::kCancelled:
            return Status::cancelled;
        default:
            return Status::ok;
    }
}

namespace {

// Reads the block of `task` and the bytes before it into `slot`, then checks
// and encodes it with the worker's `scratch`. The size the file had when it
// was found is the size that is packed: a file that is now shorter or longer
// is reported as changed.
void run_task(const Task& task, const Item& file, const Settings& options, LzssScratch* scratch,
              Slot* slot) {
    slot->image.resize(kHistory + task.size);
    unsigned char* image = slot->image.data();
    ItemReader in(file);
    if (!in.opened()) {
        slot->outcome = in.not_regular() ? Outcome::kChanged : Outcome::kCannotOpen;
        return;
    }
    uint64_t length = 0;
    const bool sized = in.length(&length);
    FileStamp before_read, after_read;
    if (!in.stamp(&before_read)) {
        slot->outcome = Outcome::kCannotRead;
        return;
    }
    const size_t before = task.first ? 0 : kHistory;
    std::memset(image, ' ', kHistory - before);
    const size_t want = before + task.size;
    const size_t got = in.read_at(task.offset - before, image + kHistory - before, want);
    unsigned char extra;
    const bool more = task.last && in.read_at(task.offset + task.size, &extra, 1) == 1;
    if (got != want || more) {
        slot->outcome = sized && length == file.size ? Outcome::kCannotRead : Outcome::kChanged;
        return;
    }
    // A file written to while it was read shows it in its times, even where
    // its size stays: the writer compares the stamps of all its blocks.
    if (!in.stamp(&after_read) || !(after_read == before_read)) {
        slot->outcome = Outcome::kChanged;
        return;
    }
    slot->stamp = before_read;
    // Stored blocks are checked here, on many threads, and their CRCs joined
    // by the writer; an encoder's block leaves its CRC to the writer, which
    // then takes it beside the encoder.
    if (options.store)
        slot->crc = crc32_update(0, image + kHistory, task.size);
    if (!options.store && !lzss_encode_block(image, task.size, task.offset, options.level,
                                             &slot->items, scratch, options.cancel)) {
        slot->outcome = cancel_set(options) ? Outcome::kCancelled : Outcome::kNoMemory;
        return;
    }
    slot->outcome = Outcome::kDone;
}

constexpr uint64_t kPerTask = 64 << 10;  // what a task holds beyond its bytes

}  // namespace

BlockPipeline::BlockPipeline(const std::vector<Item>& files, const Settings& settings)
    : files_(files), settings_(settings) {
    plan();
}

BlockPipeline::~BlockPipeline() {
    stop();
}

void BlockPipeline::plan() {
    for (size_t k = 0; k < files_.size(); ++k) {
        uint64_t at = 0;
        do {
            const size_t size =
                static_cast<size_t>(std::min<uint64_t>(kLzssBlock, files_[k].size - at));
            tasks_.push_back({k, at, size, at == 0, at + size == files_[k].size});
            at += size;
        } while (at < files_[k].size);
    }
    const size_t jobs = settings_.jobs > 0 ? static_cast<size_t>(settings_.jobs) : 1;
    const uint64_t budget = (2 * jobs + 4) * kLzssBlock;
    slots_.resize(budget / kPerTask);
    free_ = std::vector<std::condition_variable>(slots_.size());
    max_spare_ = jobs + 1;
    start_after_.resize(tasks_.size());
    uint64_t weight = 0;
    for (size_t t = 0, oldest = 0; t < tasks_.size(); ++t) {
        weight += tasks_[t].size + kPerTask;
        for (; oldest < t && (weight > budget || t - oldest >= slots_.size()); ++oldest)
            weight -= tasks_[oldest].size + kPerTask;
        start_after_[t] = oldest;
    }
}

bool BlockPipeline::start() {
    const size_t jobs = settings_.jobs > 0 ? static_cast<size_t>(settings_.jobs) : 1;
    for (size_t t = 0; t < std::min(jobs, tasks_.size()); ++t) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    if (workers_.empty()) {
        // Where no thread can start (a build without threads), the writer
        // runs each task itself as it waits for it: the same archive, later.
        try {
            own_scratch_ = std::make_unique<LzssScratch>();
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

void BlockPipeline::work() {
    LzssScratch scratch;
    for (size_t t; (t = next_++) < tasks_.size();) {
        Slot result;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (start_after_[t] > 0)
                free_[(start_after_[t] - 1) % slots_.size()].wait(
                    lock, [&] { return stop_ || retired_ >= start_after_[t]; });
            if (stop_)
                return;
            if (!spare_.empty()) {
                result = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        try {
            run_task(tasks_[t], files_[tasks_[t].file], settings_, &scratch, &result);
        } catch (const std::bad_alloc&) {
            result.outcome = Outcome::kNoMemory;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[t % slots_.size()] = std::move(result);
        done_.notify_one();
    }
}

Slot& BlockPipeline::wait(size_t t) {
    Slot& slot = slots_[t % slots_.size()];
    if (own_scratch_) {
        Slot result;
        if (!spare_.empty()) {
            result = std::move(spare_.back());
            spare_.pop_back();
        }
        try {
            run_task(tasks_[t], files_[tasks_[t].file], settings_, own_scratch_.get(), &result);
        } catch (const std::bad_alloc&) {
            result.outcome = Outcome::kNoMemory;
        }
        slot = std::move(result);
        return slot;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return slot.outcome != Outcome::kPending; });
    return slot;
}

void BlockPipeline::retire(size_t t) {
    Slot& slot = slots_[t % slots_.size()];
    Slot used = std::move(slot);
    slot = Slot();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < max_spare_)
            spare_.push_back(std::move(used));
        retired_ = t + 1;
    }
    free_[t % slots_.size()].notify_all();
}

void BlockPipeline::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    for (std::condition_variable& c : free_)
        c.notify_all();
    for (std::thread& t : workers_)
        t.join();
    workers_.clear();
}

}  // namespace writing
}  // namespace quarnix
