/*
 * Walks a directory tree with a stack of open directories instead of recursion, so depth costs
 * heap and handles rather than call stack. A directory taken from the stack is listed; its
 * subdirectories are opened through its handle and pushed, and its regular files are appended to
 * the result. Paths are carried along only for messages, for reading later and for the archive.
 * The order of the walk does not matter, because a final sort sets the archive order. A failure
 * returns early and leaves the files found so far unsorted in the result.
 */
#include "collect.h"

#include <algorithm>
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

bool collect_files(const std::string& dir, const std::string& skip, bool quiet,
                   std::vector<PackFile>* files, bool* names_skipped) {
    *names_skipped = false;
    // Directories are walked through handles, one below the other, so that
    // paths of any length are packed and no link inside DIR is followed.
    Dir top(quarnix::platform_open_dir(dir.c_str()));
    if (!top) {
        std::fprintf(stderr, "prepack: %s: not a directory\n", dir.c_str());
        return false;
    }
    uint64_t skip_id[2] = {};
    // If no id can be had, skipping stays off and the zeros in skip_id are never compared.
    const bool skipping = !skip.empty() && quarnix::platform_file_id(skip.c_str(), skip_id);
    std::string base = dir;
    // "data//" becomes "data", so that joined paths get one separator; the size test keeps a lone
    // "/" from becoming empty.
    while (base.size() > 1 && (base.back() == '/' || base.back() == kSeparator))
        base.pop_back();
    std::vector<Pending> pending;
    pending.push_back({std::move(top), base, ""});
    std::vector<DirNode> nodes;
    while (!pending.empty()) {
        // Moved out before the pop destroys it, and not held by reference, since a push below may
        // reallocate the vector. The handle must stay open until the subdirectories have been
        // opened through it.
        Pending at = std::move(pending.back());
        pending.pop_back();
        if (!quarnix::platform_list_dir(at.dir.get(), &nodes)) {
            std::fprintf(stderr, "prepack: %s: cannot be read\n", at.shown.c_str());
            return false;
        }
        for (const DirNode& node : nodes) {
            const std::string shown = at.shown + kSeparator + node.name;
            if (node.kind == NodeKind::link) {
                if (!quiet)
                    std::fprintf(stderr, "prepack: %s: symbolic link skipped\n", shown.c_str());
                continue;
            }
            if (node.kind == NodeKind::other) {
                if (!quiet)
                    std::fprintf(stderr, "prepack: %s: not a regular file, skipped\n",
                                 shown.c_str());
                continue;
            }
            // Tested before the kind is, so a directory with such a name is left out with
            // everything below it.
            if (node.name.find_first_of(":\\") != std::string::npos) {
                std::fprintf(stderr,
                             "prepack: %s: a name with \":\" or \"\\\" cannot be unpacked safely, "
                             "skipped\n",
                             shown.c_str());
                *names_skipped = true;
                continue;
            }
            const std::string archive_path =
                at.archive_path.empty() ? node.name : at.archive_path + '\\' + node.name;
            if (node.kind == NodeKind::directory) {
                Dir sub(quarnix::platform_open_subdir(at.dir.get(), node.name.c_str()));
                if (!sub) {
                    std::fprintf(stderr, "prepack: %s: cannot be read\n", shown.c_str());
                    return false;
                }
                pending.push_back({std::move(sub), shown, archive_path});
                continue;
            }
            // Compared by file id, not by path, so another spelling of the archive's path still
            // matches.
            if (skipping && node.id[0] == skip_id[0] && node.id[1] == skip_id[1]) {
                if (!quiet)
                    std::fprintf(stderr, "prepack: %s: the archive itself, skipped\n",
                                 shown.c_str());
                continue;
            }
            files->push_back({archive_path, shown, node.size});
        }
    }
    // The separator takes part in the comparison: "a.txt" sorts before "a\b", as "." is 0x2E and
    // "\" is 0x5C.
    std::sort(files->begin(), files->end(),
              [](const PackFile& a, const PackFile& b) { return a.archive_path < b.archive_path; });
    return true;
}
