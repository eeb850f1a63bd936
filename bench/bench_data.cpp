/*
 * Builds byte strings for timing runs. Two come from this machine's files, joined in path order
 * and cut at a limit, and the third from a generator with a fixed seed, so runs on an unchanged
 * machine get the same bytes.
 */
#include "bench_data.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string gather(const std::vector<std::string>& dirs, size_t limit, size_t max_file) {
    std::vector<fs::path> files;
    for (const std::string& dir : dirs) {
        std::error_code ec;
        // The error_code forms keep a missing or unreadable directory from throwing; its walk just
        // ends and the next directory follows.
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) <= max_file)
                files.push_back(it->path());
        }
    }
    // Directory iteration has no specified order, so sorting makes which files fit under the limit
    // repeatable.
    std::sort(files.begin(), files.end());
    std::string out;
    for (const fs::path& p : files) {
        if (out.size() >= limit)
            break;
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        out += s.str();
    }
    if (out.size() > limit)
        out.resize(limit);
    return out;
}

}  // namespace

std::string real_text(size_t limit) {
    return gather({"/usr/include/c++", "/usr/include/linux", "/usr/include"}, limit, 1 << 20);
}

std::string real_binaries(size_t limit) {
    return gather({"/usr/bin"}, limit, 8 << 20);
}

std::string incompressible(size_t size) {
    std::mt19937_64 rng(42);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(rng());
    return out;
}
