#include "collect.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/platform.h"

using quarnix::DirNode;
using quarnix::NodeKind;
using quarnix::PlatformDir;

namespace {

constexpr char kSeparator = std::filesystem::path::preferred_separator;

struct DirCloser {
    void operator()(PlatformDir* dir) const { quarnix::platform_close_dir(dir); }
};
using Dir = std::unique_ptr<PlatformDir, DirCloser>;

// A directory still to be listed: its handle, its path as shown, and its
// path in the archive.
struct Pending {
    Dir dir;
    std::string shown;
    std::string archive_path;
};

}  // namespace

bool collect_files(const char* name, const std::string& dir, const std::vector<std::string>& skip,
                   bool quiet, std::vector<PackFile>* files, bool* names_skipped) {
    *names_skipped = false;
    // Directories are walked through handles, one below the other, so that
    // paths of any length are packed and no link inside DIR is followed.
    Dir top(quarnix::platform_open_dir(dir.c_str()));
    if (!top) {
        uint64_t id[2];
        std::fprintf(
            stderr, "%s: %s: %s\n", name, dir.c_str(),
            quarnix::platform_file_id(dir.c_str(), id) ? "not a directory" : "no such directory");
        return false;
    }
    // The archive and its temporary file are not packed into themselves.
    std::vector<std::array<uint64_t, 2>> skip_ids;
    for (const std::string& path : skip) {
        uint64_t id[2];
        if (!path.empty() && quarnix::platform_file_id(path.c_str(), id))
            skip_ids.push_back({id[0], id[1]});
    }
    std::string base = dir;
    while (base.size() > 1 && (base.back() == '/' || base.back() == kSeparator))
        base.pop_back();
    std::vector<Pending> pending;
    pending.push_back({std::move(top), base, ""});
    std::vector<DirNode> nodes;
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        if (!quarnix::platform_list_dir(at.dir.get(), &nodes)) {
            std::fprintf(stderr, "%s: %s: cannot be read\n", name, at.shown.c_str());
            return false;
        }
        for (const DirNode& node : nodes) {
            const std::string shown = at.shown + kSeparator + node.name;
            if (node.kind == NodeKind::link) {
                if (!quiet)
                    std::fprintf(stderr, "%s: %s: symbolic link skipped\n", name, shown.c_str());
                continue;
            }
            if (node.kind == NodeKind::other) {
                if (!quiet)
                    std::fprintf(stderr, "%s: %s: not a regular file, skipped\n", name,
                                 shown.c_str());
                continue;
            }
            if (node.name.find_first_of(":\\") != std::string::npos) {
                std::fprintf(stderr,
                             "%s: %s: a name with \":\" or \"\\\" cannot be unpacked safely, "
                             "skipped\n",
                             name, shown.c_str());
                *names_skipped = true;
                continue;
            }
            const std::string archive_path =
                at.archive_path.empty() ? node.name : at.archive_path + '\\' + node.name;
            if (node.kind == NodeKind::directory) {
                Dir sub(quarnix::platform_open_subdir(at.dir.get(), node.name.c_str()));
                if (!sub) {
                    std::fprintf(stderr, "%s: %s: cannot be read\n", name, shown.c_str());
                    return false;
                }
                pending.push_back({std::move(sub), shown, archive_path});
                continue;
            }
            if (std::find(skip_ids.begin(), skip_ids.end(),
                          std::array<uint64_t, 2>{node.id[0], node.id[1]}) != skip_ids.end()) {
                if (!quiet)
                    std::fprintf(stderr, "%s: %s: the archive itself, skipped\n", name,
                                 shown.c_str());
                continue;
            }
            files->push_back({archive_path, shown, node.size});
        }
    }
    std::sort(files->begin(), files->end(),
              [](const PackFile& a, const PackFile& b) { return a.archive_path < b.archive_path; });
    return true;
}
