/*
 * Builds the list of files to pack, each with its archive path, its disk path and its size.
 * collect_files walks one directory tree with a stack of open handles and sorts what it finds.
 * collect_paths takes several paths in turn: archive_path_of turns each into its archive form, and
 * collect_one then either runs collect_files on a directory and prefixes the results, or measures
 * a single file. A skipped entry lets the walk go on, while an error is printed where it occurs
 * and passed up as false.
 */
#include "collect.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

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
    // The open gives the same null for a missing path and for a plain file; only the id lookup
    // tells which message fits.
    if (!top) {
        uint64_t id[2];
        std::fprintf(
            stderr, "%s: %s: %s\n", name, dir.c_str(),
            quarnix::platform_file_id(dir.c_str(), id) ? "not a directory" : "no such directory");
        return false;
    }
    // The archive and its temporary file are not packed into themselves.
    std::vector<std::array<uint64_t, 2>> skip_ids;
    // Files are recognised by id, not by path text, so a different spelling of the same path still
    // matches. An empty path, or one without an id yet, adds nothing.
    for (const std::string& path : skip) {
        uint64_t id[2];
        if (!path.empty() && quarnix::platform_file_id(path.c_str(), id))
            skip_ids.push_back({id[0], id[1]});
    }
    std::string base = dir;
    // Trailing separators go, so that "src//" is shown as "src/a" and not "src///a" on a system
    // that joins with "/". The size test keeps a lone "/" from becoming empty.
    while (base.size() > 1 && (base.back() == '/' || base.back() == kSeparator))
        base.pop_back();
    std::vector<Pending> pending;
    pending.push_back({std::move(top), base, ""});
    std::vector<DirNode> nodes;
    const std::atomic<bool>& stopped = *quarnix::platform_stop_flag();
    while (!pending.empty()) {
        if (stopped.load())
            return false;
        // Moved out before the pop: the push_back further down may reallocate the vector, which
        // would leave a reference into it dangling. The handle closes at the end of this round,
        // after the subdirectories were opened through it.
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
            // Reported even when `quiet`, since the caller's result depends on it. The test stands
            // before the directory case, so a directory with such a name is left out with all that
            // is below it.
            if (node.name.find_first_of(":\\") != std::string::npos) {
                std::fprintf(stderr,
                             "%s: %s: a name with \":\" or \"\\\" cannot be unpacked safely, "
                             "skipped\n",
                             name, shown.c_str());
                *names_skipped = true;
                continue;
            }
            // At the top the archive path is empty and the name stands alone; below "a", the node
            // "b" becomes "a\b", with a backslash on every system.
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
    // The stack yields directories in no useful order, so the order is made here. Bytes decide,
    // not components: "a.txt" comes before "a\b" because "." is 0x2E and "\" is 0x5C.
    std::sort(files->begin(), files->end(),
              [](const PackFile& a, const PackFile& b) { return a.archive_path < b.archive_path; });
    return true;
}

std::string archive_path_of(const std::string& path) {
    // A ":" is refused anywhere in the path, not just after a drive letter.
    if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find(':') != std::string::npos)
        return "";
    std::string out;
    // The bound is inclusive so that an empty path end is just one more empty component. "./a//b/"
    // gives ".", "a", "", "b", "", of which "a" and "b" remain as "a\b".
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find_first_of("/\\", at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..")
            return "";
        if (!part.empty() && part != ".")
            out += (out.empty() ? "" : "\\") + part;
        at = end + 1;
    }
    return out;
}

namespace {

// Where the path `given` is found on disk.
std::string disk_path(const PathOptions& options, const std::string& given) {
    if (options.directory.empty())
        return given;
    return (std::filesystem::path(options.directory) / given).string();
}

// Adds the file or the tree at `disk` as `archive`.
bool collect_one(const char* name, const std::string& disk, const std::string& archive,
                 const std::vector<std::string>& skip, bool quiet, std::vector<PackFile>* found,
                 bool* names_skipped) {
    if (Dir dir{quarnix::platform_open_dir(disk.c_str())}) {
        // The handle only served to tell a directory from a file; collect_files opens its own.
        dir.reset();
        std::vector<PackFile> below;
        // collect_files resets its flag on entry, so it gets a local one, or a name skipped under
        // an earlier path would be forgotten.
        bool skipped = false;
        if (!collect_files(name, disk, skip, quiet, &below, &skipped))
            return false;
        *names_skipped = *names_skipped || skipped;
        for (PackFile& file : below) {
            // With `archive` "src", a file found as "a\b.c" becomes "src\a\b.c". For "." the
            // prefix is empty and the path stays as it is.
            file.archive_path =
                archive.empty() ? file.archive_path : archive + "\\" + file.archive_path;
            found->push_back(std::move(file));
        }
        return true;
    }
    bool not_regular = false;
    quarnix::PlatformFile* file = quarnix::platform_open_regular(disk.c_str(), &not_regular);
    uint64_t size = 0;
    const bool sized = file && quarnix::platform_file_length(file, &size);
    if (file)
        quarnix::platform_close(file);
    if (!sized && not_regular) {
        if (!quiet)
            std::fprintf(stderr, "%s: %s: not a regular file, skipped\n", name, disk.c_str());
        return true;
    }
    if (!sized) {
        std::fprintf(stderr, "%s: %s: no such file or directory\n", name, disk.c_str());
        return false;
    }
    found->push_back({archive, disk, size});
    return true;
}

}  // namespace

bool collect_paths(const char* name, const PathOptions& options,
                   const std::vector<std::string>& skip, bool quiet, std::vector<PackFile>* files,
                   bool* names_skipped) {
    *names_skipped = false;
    // Shared by all given paths, so overlapping ones such as "src" and "src/a.c" yield "src\a.c"
    // once, at the place where it first came up.
    std::set<std::string> seen;
    for (const std::string& given : options.paths) {
        const std::string archive = archive_path_of(given);
        if (archive.empty() && given.find_first_not_of("./\\") != std::string::npos) {
            std::fprintf(stderr, "%s: %s: not a path below the working directory (or -C DIR)\n",
                         name, given.c_str());
            return false;
        }
        std::vector<PackFile> found;
        if (!collect_one(name, disk_path(options, given), archive, skip, quiet, &found,
                         names_skipped))
            return false;
        for (PackFile& file : found) {
            if (file.archive_path.empty() || !seen.insert(file.archive_path).second)
                continue;
            // Tested on the full archive path, after collect_one has put the prefix on.
            if (options.excluded && options.excluded(file.archive_path))
                continue;
            files->push_back(std::move(file));
        }
    }
    return true;
}
