// Standard output through a thread of its own.
#include "output_queue.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

OutputQueue* output_queue = nullptr;

namespace {

// A block goes out once this much is queued; put() waits at the most.
constexpr size_t kBlock = 64 << 10;
constexpr size_t kMostQueued = 1 << 20;
// What is queued goes out at least this often while work goes on, so that a
// person watching sees the lines come.
constexpr auto kDue = std::chrono::milliseconds(100);

}  // namespace

OutputQueue::OutputQueue() {
    // Each block is flushed whole: a terminal's line buffer would cut it into
    // a write for every kilobyte. Nothing has gone out on the stream yet.
    std::setvbuf(stdout, nullptr, _IOFBF, kBlock);
    try {
        thread_ = std::thread([this] { run(); });
        threaded_ = true;
    } catch (const std::system_error&) {
        threaded_ = false;
    }
}

OutputQueue::~OutputQueue() {
    if (!threaded_)
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
        wake_.notify_all();
    }
    thread_.join();
}

void OutputQueue::write_out(const std::string& text) {
    if (text.empty())
        return;
    const bool failed = [this] {
        std::lock_guard<std::mutex> hold(lock_);
        return failed_;
    }();
    if (failed)
        return;
    // Through the C library's stream, as every other line of pre goes out:
    // the names of what stands still go out after a stop.
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!written) {
        const int error = errno;
        std::lock_guard<std::mutex> hold(lock_);
        failed_ = true;
        error_ = error;
    }
}

void OutputQueue::put(std::string_view text) {
    if (!threaded_) {
        write_out(std::string(text));
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    room_.wait(hold, [this] { return queued_.size() < kMostQueued; });
    queued_.append(text.data(), text.size());
    // Only a full block wakes the writer: a wake for every line would cost
    // more than the line.
    if (queued_.size() >= kBlock && queued_.size() - text.size() < kBlock)
        wake_.notify_one();
}

bool OutputQueue::drain() {
    std::unique_lock<std::mutex> hold(lock_);
    if (threaded_) {
        draining_ = true;
        wake_.notify_one();
        room_.wait(hold, [this] { return queued_.empty() && !busy_; });
        draining_ = false;
    }
    // The writer's reason, for the caller to tell: errno is each thread's own.
    if (failed_)
        errno = error_;
    return !failed_;
}

void OutputQueue::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait_for(hold, kDue, [this] {
            return quit_ || (!queued_.empty() && (draining_ || queued_.size() >= kBlock));
        });
        if (queued_.empty()) {
            if (quit_)
                return;
            continue;
        }
        writing_.swap(queued_);
        queued_.clear();
        busy_ = true;
        room_.notify_all();
        hold.unlock();
        write_out(writing_);
        writing_.clear();
        hold.lock();
        busy_ = false;
        room_.notify_all();
    }
}
