/*
 * Hands the work to one worker thread and keeps the caller in a loop that alternates between
 * waiting without the GIL and running Python code with it. Both threads share done, result and
 * failure in this stack frame: setting done under the mutex publishes the other two, and the join
 * comes before any exit.
 */
#include "interruptible.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace quarnix_python {

quarnix::Status run_interruptible(const std::function<quarnix::Status()>& work,
                                  std::atomic<bool>* cancel, const std::function<void()>& tick) {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    quarnix::Status result = quarnix::Status::no_memory;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            result = work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        done_changed.notify_all();
    });
    // Python's handlers run on the main thread only, and only between
    // bytecodes: the caller's thread comes back to them every 10 ms.
    std::exception_ptr raised;
    for (;;) {
        {
            // Declared before the lock, so the mutex is released before the GIL is retaken and is
            // never held while waiting for it.
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lock(mutex);
            done_changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
            if (done)
                break;
        }
        // The first exception is kept: from here the loop only waits for the worker.
        if (raised)
            continue;
        try {
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (tick)
                tick();
        } catch (...) {
            raised = std::current_exception();
            if (cancel)
                cancel->store(true);
        }
    }
    {
        py::gil_scoped_release unlocked;
        worker.join();
    }
    // This exception outranks the worker's own, which is then dropped.
    if (raised)
        std::rethrow_exception(raised);
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

}  // namespace quarnix_python
