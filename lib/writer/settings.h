// What the writer was asked for, as the workers and the entry writer use it.
#pragma once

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
};

}  // namespace writing
}  // namespace quarnix
