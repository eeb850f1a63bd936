#include "reader/forward_source.h"

#include <cstring>
#include <new>
#include <system_error>

#include "reader/recovery.h"

namespace quarnix {

namespace {

constexpr size_t kWindow = 2 << 20;
constexpr size_t kBehind = 128 << 10;
constexpr size_t kMostRead = kWindow - kBehind;
// Blocks given back are kept for the next reads, so that a stream costs
// fresh pages only for what it holds at once; past this many they are freed.
constexpr size_t kMostFreeBlocks = 24;

}  // namespace

// Blocks no longer held, for reuse; it outlives the source while a lease
// still holds one of its blocks.
struct ForwardSource::Pool {
    std::mutex lock;
    std::vector<unsigned char*> free;

    ~Pool() {
        for (unsigned char* block : free)
            delete[] block;
    }

    static std::shared_ptr<unsigned char> take(const std::shared_ptr<Pool>& pool) {
        unsigned char* block = nullptr;
        {
            std::lock_guard<std::mutex> hold(pool->lock);
            if (!pool->free.empty()) {
                block = pool->free.back();
                pool->free.pop_back();
            }
        }
        if (!block)
            block = new (std::nothrow) unsigned char[kStreamBlock];
        if (!block)
            return nullptr;
        try {
            return std::shared_ptr<unsigned char>(block, [pool](unsigned char* b) {
                std::lock_guard<std::mutex> hold(pool->lock);
                if (pool->free.size() < kMostFreeBlocks) {
                    try {
                        pool->free.push_back(b);
                        return;
                    } catch (const std::bad_alloc&) {
                    }
                }
                delete[] b;
            });
        } catch (const std::bad_alloc&) {
            // The deleter has run on the block already.
            return nullptr;
        }
    }
};

size_t StreamLease::read_at(uint64_t offset, unsigned char* buffer, size_t size) const {
    if (offset < base_ || offset >= base_ + size_)
        return 0;
    const uint64_t left = base_ + size_ - offset;
    const size_t want = left < size ? static_cast<size_t>(left) : size;
    size_t done = 0;
    while (done < want) {
        const unsigned char* bytes;
        const size_t n = span(offset + done - base_, &bytes);
        const size_t piece = n < want - done ? n : want - done;
        std::memcpy(buffer + done, bytes, piece);
        done += piece;
    }
    return done;
}

size_t StreamLease::span(uint64_t at, const unsigned char** bytes) const {
    const uint64_t offset = base_ + at - first_;
    const size_t block = static_cast<size_t>(offset / kStreamBlock);
    const size_t inside = static_cast<size_t>(offset % kStreamBlock);
    *bytes = blocks_[block].get() + inside;
    const uint64_t left = size_ - at;
    const size_t room = kStreamBlock - inside;
    return left < room ? static_cast<size_t>(left) : room;
}

void StreamLease::release() {
    blocks_.clear();
    first_ = base_ = size_ = 0;
}

ForwardSource::ForwardSource(Reader read, bool ahead) : read_(std::move(read)) {
    // Without it every read fails, as it does when a block cannot be had.
    try {
        pool_ = std::make_shared<Pool>();
    } catch (const std::bad_alloc&) {
    }
    if (!ahead || !pool_)
        return;
    try {
        ahead_ = std::thread([this] { read_ahead(); });
    } catch (const std::system_error&) {
    }
}

ForwardSource::~ForwardSource() {
    if (!ahead_.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    moved_.notify_all();
    ahead_.join();
}

// The pipe is copied out on this thread while the walk goes on with what
// came before: read by the walk's thread, its copy and the walk's own work
// would follow each other.
void ForwardSource::read_ahead() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        while (!stop_ && end_ >= wanted_ + kReadAhead)
            moved_.wait(hold);
        if (stop_)
            return;
        bool room = false;
        try {
            room = make_room(reading_at_);
        } catch (const std::bad_alloc&) {
        }
        if (!room) {
            failed_ = true;
            moved_.notify_all();
            return;
        }
        const std::shared_ptr<unsigned char> block = blocks_.back();
        const size_t inside = static_cast<size_t>((end_ - first_) % kStreamBlock);
        // Nobody reads past end_, so the tail is this thread's alone.
        hold.unlock();
        const size_t got = read_(block.get() + inside, kStreamBlock - inside);
        hold.lock();
        end_ += got;
        if (got == 0)
            ended_ = true;
        moved_.notify_all();
        if (ended_)
            return;
    }
}

uint64_t ForwardSource::length() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ended_ ? end_ : kMaxArchiveLength;
}

void ForwardSource::hold(uint64_t offset) const {
    std::lock_guard<std::mutex> hold(lock_);
    mark_ = offset;
}

// Lets go of what no read may want again (all but kBehind before `offset`,
// or from the mark, but never more than kMostLookBack before it; kBehind
// more, since a search past damage may begin a few bytes before the mark),
// then adds a block where the last one is full. False without memory.
bool ForwardSource::make_room(uint64_t offset) const {
    uint64_t keep = offset > kBehind ? offset - kBehind : 0;
    keep = mark_ < keep ? mark_ : keep;
    const uint64_t floor = offset > kMostLookBack ? offset - kMostLookBack : 0;
    keep = keep < floor ? floor : keep;
    keep = keep > kBehind ? keep - kBehind : 0;
    // What was never read is not let go before it is.
    keep = keep < end_ ? keep : end_;
    while (!blocks_.empty() && first_ + kStreamBlock <= keep) {
        blocks_.pop_front();
        first_ += kStreamBlock;
    }
    // Blocks stand at multiples of their size in the stream.
    if (blocks_.empty())
        first_ = end_ - end_ % kStreamBlock;
    if (end_ < first_ + blocks_.size() * kStreamBlock)
        return true;
    std::shared_ptr<unsigned char> block = pool_ ? Pool::take(pool_) : nullptr;
    if (!block)
        return false;
    blocks_.push_back(std::move(block));
    return true;
}

size_t ForwardSource::read_at(uint64_t offset, unsigned char* buffer, size_t size) const {
    std::unique_lock<std::mutex> hold(lock_);
    size = size < kMostRead ? size : kMostRead;
    if (offset < first_)
        return 0;  // gone: a pipe is read once
    if (ahead_.joinable()) {
        reading_at_ = offset;
        if (offset + size > wanted_) {
            wanted_ = offset + size;
            moved_.notify_all();
        }
        while (offset + size > end_ && !ended_ && !failed_)
            moved_.wait(hold);
        if (offset + size > end_ && failed_)
            return 0;
    }
    try {
        while (offset + size > end_ && !ended_) {
            if (!make_room(offset))
                return 0;
            const size_t inside = static_cast<size_t>((end_ - first_) % kStreamBlock);
            unsigned char* tail = blocks_.back().get() + inside;
            const size_t got = read_(tail, kStreamBlock - inside);
            if (got == 0)
                ended_ = true;
            end_ += got;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (offset >= end_)
        return 0;
    const uint64_t available = end_ - offset;
    const size_t n = available < size ? static_cast<size_t>(available) : size;
    for (size_t done = 0; done < n;) {
        const uint64_t at = offset + done - first_;
        const size_t inside = static_cast<size_t>(at % kStreamBlock);
        const size_t room = kStreamBlock - inside;
        const size_t piece = room < n - done ? room : n - done;
        std::memcpy(buffer + done, blocks_[static_cast<size_t>(at / kStreamBlock)].get() + inside,
                    piece);
        done += piece;
    }
    return n;
}

bool ForwardSource::lend(uint64_t offset, uint64_t size, StreamLease* lease) const {
    lease->release();
    std::lock_guard<std::mutex> hold(lock_);
    if (offset < first_ || offset + size > end_ || blocks_.empty())
        return false;
    const uint64_t from = (offset - first_) / kStreamBlock;
    // An empty stretch still takes its block, so that it is lent.
    const uint64_t last = size > 0 ? offset + size - 1 : offset;
    const uint64_t to = (last - first_) / kStreamBlock;
    if (to >= blocks_.size())
        return false;
    try {
        for (uint64_t b = from; b <= to; ++b)
            lease->blocks_.push_back(blocks_[static_cast<size_t>(b)]);
    } catch (const std::bad_alloc&) {
        lease->release();
        return false;
    }
    lease->first_ = first_ + from * kStreamBlock;
    lease->base_ = offset;
    lease->size_ = size;
    return true;
}

}  // namespace quarnix
