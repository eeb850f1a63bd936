// What the writer was asked for, as the workers and the entry writer use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quarnix {
namespace writing {

struct Settings {
    bool store = false;  // no compression at all
    int level = 6;       // 1..9
    int jobs = 1;
    std::function<void(const std::string&, uint64_t, uint64_t)> on_entry;
    const std::atomic<bool>* cancel = nullptr;  // the caller's, polled between blocks
};

// True once the caller's cancel flag reads true.
inline bool cancel_set(const Settings& settings) {
    return settings.cancel && settings.cancel->load(std::memory_order_relaxed);
}

}  // namespace writing
}  // namespace quarnix
