// The memory and handle budgets: how many workers, open directories and
// entries in flight the process's limits on handles and address space hold,
// and how a worker short of memory waits for another's to be freed. Touches
// the extraction's sizes and its memory counters, under the pool's lock
// where workers share them.
#include <mutex>

#include "extraction/extraction.h"

namespace quarnix {
namespace extraction {

namespace {

// Entries in flight (walked, not yet reported), at most: by count, and by
// the bytes of their paths. The window must span many directories for their
// shards to run at once.
constexpr size_t kMostInFlight = 16384;
constexpr uint64_t kMostInFlightBytes = 4 << 20;

// From a stream, the data of entries in flight held in memory, at most, and
// the longest one handed to a worker: a longer one would hold back the
// window more than it gains.
constexpr uint64_t kMostHeldData = 16 << 20;
constexpr uint64_t kMostHandedData = 4 << 20;

// Open directories that the chain keeps for the next entry, at most.
constexpr uint64_t kMostHeldDirs = 32;

// What a worker may take of the address space: its thread's stack, the heap
// the C library reserves for a thread, its buffers.
constexpr uint64_t kSpacePerWorker = uint64_t{80} << 20;

}  // namespace

int jobs_for(int requested) {
    int jobs = requested > 0 ? requested : platform_processor_count();
    // On two to four processors a worker waiting in the system (for a
    // directory, for pages) leaves one idle as often as not: twice as many
    // keep them busy. On more there is always another to run.
    if (requested <= 0 && jobs >= 2 && jobs <= 4)
        jobs *= 2;
    return jobs > 256 ? 256 : jobs;
}

void fit_budgets(Extraction* ex) {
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
}

bool in_flight_full(const Extraction& ex) {
    return ex.in_flight.size() >= ex.most_in_flight || ex.in_flight_bytes >= kMostInFlightBytes ||
           ex.new_dirs >= ex.most_new_dirs;
}

bool hand_over_data(uint64_t size) {
    return size <= kMostHandedData;
}

uint64_t data_ring_size() {
    return kMostHeldData;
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

}  // namespace extraction
}  // namespace quarnix
