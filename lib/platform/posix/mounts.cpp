// The mounts of the system: what the kernel does for a file system mounted
// in place of a device.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace quarnix {

#ifdef __linux__
namespace {

// A path as /proc/self/mountinfo writes it, with its octal escapes undone.
std::string unescaped(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t at, char most) {
            return at < field.size() && field[at] >= '0' && field[at] <= most;
        };
        if (field[i] == '\\' && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
            out += static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 |
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace
#endif

bool platform_raise_read_ahead(const std::string& mountpoint, unsigned kib) {
#ifdef __linux__
    // The device of the topmost mount at `mountpoint`, read from the table
    // of mounts rather than by a stat of it, which would ask the file system
    // that is not yet served.
    std::ifstream table("/proc/self/mountinfo");
    std::string line, device;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (fields >> id >> parent >> numbers >> root >> point && unescaped(point) == mountpoint)
            device = numbers;
    }
    if (device.empty() || device.find_first_not_of("0123456789:") != std::string::npos)
        return false;
    const std::string setting = "/sys/class/bdi/" + device + "/read_ahead_kb";
    unsigned now = 0;
    if (std::FILE* f = std::fopen(setting.c_str(), "r")) {
        if (std::fscanf(f, "%u", &now) != 1)
            now = 0;
        std::fclose(f);
    }
    if (now >= kib)
        return true;
    std::FILE* f = std::fopen(setting.c_str(), "w");
    if (!f)
        return false;
    const bool written = std::fprintf(f, "%u\n", kib) > 0;
    return std::fclose(f) == 0 && written;
#else
    (void)mountpoint;
    (void)kib;
    return false;
#endif
}

}  // namespace quarnix
