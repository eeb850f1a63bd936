// A stream read front to back (a pipe) into blocks that keep what may be
// read again, and that lend what they hold without a copy: an entry's data
// go from the pipe into a block once, and the worker that makes its file
// reads them there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quarnix/archive.h"

namespace quarnix {

// The stream bytes in one block.
constexpr size_t kStreamBlock = size_t{1} << 20;

// Bytes of a stream lent by a ForwardSource: the blocks that hold them stay
// alive, unchanged, for as long as the lease holds them, on any thread.
class StreamLease : public Source {
  public:
    // The end of the bytes lent, so that reads past it come short.
    uint64_t length() const override { return base_ + size_; }
    // Reads up to `size` bytes at `offset` of the stream into `buffer`;
    // returns how many of them are lent (none before the first).
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override;
    // Sets `*bytes` to the lent bytes from the `at`-th on (at most size())
    // and returns how many follow there in one piece of memory.
    size_t span(uint64_t at, const unsigned char** bytes) const;
    // The stream offset of the first byte lent and the count.
    uint64_t base() const { return base_; }
    uint64_t size() const { return size_; }
    bool lent() const { return !blocks_.empty(); }
    // Lets go of the blocks.
    void release();

  private:
    friend class ForwardSource;
    std::vector<std::shared_ptr<unsigned char>> blocks_;
    uint64_t first_ = 0;  // stream offset of blocks_[0]'s first byte
    uint64_t base_ = 0;
    uint64_t size_ = 0;
};

// A stream read front to back through `read`. What lies behind the furthest
// read stays readable for a little (so that the walk's read-ahead can be read
// again), and from the mark that hold() sets on, up to kMostLookBack behind
// the read: so that an entry can be read to its end before it is taken, and a
// found one given up, without losing what follows. Safe to use from several
// threads; read_at and hold are the reading thread's.
class ForwardSource : public Source {
  public:
    // With `ahead`, `read` is called on a thread of the source's own, which
    // keeps up to kReadAhead bytes read past the furthest read_at; the
    // destructor waits for a call of it in progress. Without (or where no
    // thread can be had), read_at calls it.
    explicit ForwardSource(Reader read, bool ahead = false);
    ~ForwardSource() override;
    bool sequential() const override { return true; }
    // An upper bound until the end is met, exact after.
    uint64_t length() const override;
    // Keeps the bytes from `offset` on readable, as above, and 128 KiB before
    // it.
    void hold(uint64_t offset) const override;
    // Reads up to `size` bytes at `offset`, reading the stream on as far as
    // needed; 0 for bytes let go, at the end or when memory runs out. Gives at
    // most about 1.9 MiB at once.
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override;
    // Lends bytes [offset, offset + size) into `*lease` when all of them were
    // read and are still held; false (the lease let go) otherwise.
    bool lend(uint64_t offset, uint64_t size, StreamLease* lease) const;

  private:
    struct Pool;
    bool make_room(uint64_t offset) const;
    void read_ahead();

    mutable std::mutex lock_;
    mutable Reader read_;
    std::shared_ptr<Pool> pool_;
    mutable std::deque<std::shared_ptr<unsigned char>> blocks_;
    // The stream offset of blocks_[0]'s first byte; those before are let go.
    mutable uint64_t first_ = 0;
    mutable uint64_t end_ = 0;  // just past the last byte read
    mutable bool ended_ = false;
    mutable uint64_t mark_ = UINT64_MAX;  // held from here on
    // The thread reading ahead, and what it and read_at tell each other.
    std::thread ahead_;
    mutable std::condition_variable moved_;
    mutable uint64_t reading_at_ = 0;  // the offset of the last read_at
    mutable uint64_t wanted_ = 0;      // the furthest byte it wanted, plus one
    mutable bool failed_ = false;      // a block could not be had
    bool stop_ = false;
};

// Bytes a source reading ahead keeps past the furthest read.
constexpr size_t kReadAhead = size_t{2} << 20;

}  // namespace quarnix
