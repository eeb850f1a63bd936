// Long calls of the module: run with the GIL released on a thread of their
// own, while the caller's thread looks for Ctrl-C and reports progress.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>

#include "quarnix/status.h"

namespace quarnix_python {

// Runs `work` on a new thread while the calling thread (which holds the GIL
// on entry and on return) wakes every 10 ms to run Python's signal handlers
// and then `tick` (may be empty). When a handler raises (KeyboardInterrupt)
// or `tick` raises, sets `*cancel`, waits for `work` to return and rethrows.
// Else returns what `work` returned. `cancel` may be null for work that
// cannot be stopped: the exception is then raised once it is done.
quarnix::Status run_interruptible(const std::function<quarnix::Status()>& work,
                                  std::atomic<bool>* cancel, const std::function<void()>& tick);

}  // namespace quarnix_python
