// One large compressed entry decoded in pieces on several threads at once,
// handed out in order: the same bytes, CRC-32 and result as the one-thread
// read, whatever the number of threads or the piece size.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quarnix/archive.h"
#include "quarnix/status.h"

namespace quarnix {

// How a read in pieces runs.
struct PieceSettings {
    // Stream bytes per piece, at least 64; 0 chooses from `threads` and
    // `memory`: larger pieces where few threads leave memory to spare, since
    // the start of each piece costs more than the rest.
    size_t piece = 0;
    int threads = 1;  // that decode, the calling one included
    // About the most memory the pieces in flight take (their stream bytes,
    // output and what waits for the output before them), which bounds how
    // many are: about 5 times `piece` each (without a sink, `piece` and
    // 320 KiB), and one at least.
    uint64_t memory = uint64_t{32} << 20;
};

// Streams of at least this many bytes are worth reading in pieces.
constexpr uint64_t kPiecesFrom = uint64_t{4} << 20;

// Reads `entry`'s compressed stream from `source` (not a sequential one) in
// pieces of `settings.piece` bytes (or as chosen for 0) on `settings.threads`
// threads and hands the content to `sink` on the calling thread, in order,
// in windows of at most 1 MiB. An empty `sink` takes nothing: the content
// is then decoded for its CRC-32 alone, each piece keeping only its start,
// so that pieces can be longer in the same memory. Sets `*crc` to the CRC-32
// of what went out and `*produced` to its length. Returns ok once
// `entry.size` bytes went out; stream_short when the stream ended before
// (all it gave went out); read_failed or no_memory (what came before the
// failed piece went out); invalid_argument when `sink` returned false. Does
// not check that the data lie inside the archive.
Status read_in_pieces(const Source& source, const Entry& entry, const PieceSettings& settings,
                      const Sink& sink, uint32_t* crc, uint64_t* produced);

// Threads that reads in pieces may add to their calling threads, shared by
// every read of one archive (or one extraction) so that reads at once do
// not multiply them.
class SpareThreads {
  public:
    // Starts with `count` spare threads.
    explicit SpareThreads(int count) : spare_(count) {}
    // Takes up to `wanted` of them and returns how many it took.
    int take(int wanted);
    // Gives back `count` that take gave.
    void give(int count) { spare_.fetch_add(count); }
    // Sets how many are spare while none is taken.
    void reset(int count) { spare_.store(count); }

  private:
    std::atomic<int> spare_;
};

}  // namespace quarnix
