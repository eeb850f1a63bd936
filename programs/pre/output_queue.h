// The lines pre writes to standard output, written by a thread of their own
// from a bounded queue, so that a slow terminal (or a slow reader of a pipe)
// never holds back the work that the lines report.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class OutputQueue {
  public:
    // Starts the writer; without a thread for it, put() writes on its caller.
    OutputQueue();
    // Writes what is left and ends the writer.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues `text` to go out after everything put before it; waits while
    // 1 MiB is queued. What is queued goes out in blocks of 64 KiB, or
    // within a tenth of a second when less comes.
    void put(std::string_view text);

    // Waits until everything put so far is written. False once a write
    // failed, with errno set to that write's reason.
    bool drain();

  private:
    void run();
    // Writes `text` unless a write failed before; notes a failure.
    void write_out(const std::string& text);

    std::mutex lock_;
    std::condition_variable wake_;  // the writer: a block is due, or an end
    std::condition_variable room_;  // put() and drain(): the writer took text
    std::string queued_;            // under lock_
    std::string writing_;           // the writer's own
    bool busy_ = false;             // the writer is at a write (under lock_)
    bool draining_ = false;         // under lock_
    bool quit_ = false;             // under lock_
    bool failed_ = false;           // under lock_ once the writer runs
    int error_ = 0;                 // the failed write's errno (under lock_)
    bool threaded_ = false;
    std::thread thread_;
};

// The run's queue for standard output, if any: set by the commands that
// report through it, drained by every message on standard error first, so
// that the two keep their order on a terminal.
extern OutputQueue* output_queue;
