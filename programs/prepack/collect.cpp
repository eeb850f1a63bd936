#include "collect.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool collect_files(const std::string& dir, const std::string& skip, bool quiet,
                   std::vector<PackFile>* files) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "prepack: %s: not a directory\n", dir.c_str());
        return false;
    }
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::path rel = entry.path().lexically_relative(dir);
        const std::string shown = entry.path().string();
        if (entry.is_symlink(ec)) {
            if (!quiet)
                std::fprintf(stderr, "prepack: %s: symbolic link skipped\n", shown.c_str());
            continue;
        }
        if (entry.is_directory(ec))
            continue;
        if (!entry.is_regular_file(ec)) {
            if (!quiet)
                std::fprintf(stderr, "prepack: %s: not a regular file, skipped\n", shown.c_str());
            continue;
        }
        if (!skip.empty() && fs::equivalent(entry.path(), skip, ec)) {
            if (!quiet)
                std::fprintf(stderr, "prepack: %s: the archive itself, skipped\n", shown.c_str());
            continue;
        }
        std::string archive_path;
        for (const fs::path& part : rel) {
            const std::string name = part.string();
            if (name.find_first_of(":\\") != std::string::npos) {
                std::fprintf(stderr,
                             "prepack: %s: a name with \":\" or \"\\\" cannot be unpacked safely\n",
                             shown.c_str());
                return false;
            }
            if (!archive_path.empty())
                archive_path += '\\';
            archive_path += name;
        }
        const uint64_t size = entry.file_size(ec);
        files->push_back({archive_path, shown, ec ? 0 : size});
        ec.clear();
    }
    if (ec) {
        std::fprintf(stderr, "prepack: %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files->begin(), files->end(),
              [](const PackFile& a, const PackFile& b) { return a.archive_path < b.archive_path; });
    return true;
}
