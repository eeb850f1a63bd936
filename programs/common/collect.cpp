/*
 * Turns a directory or a list of command-line paths into PackFile records, each pairing a path on
 * disk with a path in the archive. collect_paths() takes the paths one by one: stored_name() makes
 * the archive path, disk_path() the place on disk, and collect_one() adds a single file or hands a
 * directory to collect_files(), which walks the tree. What is skipped is counted in the caller's
 * Unstored, added up over the calls, and the walk goes on; a false return ends the collection.
 * report_unstored() turns the counts into words.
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
    // Owned: each handle still pending is closed when the list goes, whichever way collect_files()
    // returns.
    Dir dir;
    std::string shown;
    std::string archive_path;
};

}  // namespace

namespace {

// ": " and the system's words for the call that failed, where it has any.
std::string reason() {
    // The system keeps only its latest error, so this has to be called before another platform
    // call can replace it.
    const char* text = quarnix::platform_error_text();
    return text && *text ? std::string(": ") + text : std::string();
}

// Says one thing left out, where a line for each is wanted.
void note(const CollectNotes& notes, const std::string& shown, const char* what) {
    if (notes.per_file)
        std::fprintf(stderr, "%s: %s: %s\n", notes.name, shown.c_str(), what);
}

}  // namespace

bool collect_files(const CollectNotes& notes, const std::string& dir,
                   const std::vector<std::string>& skip, std::vector<PackFile>* files,
                   Unstored* unstored, bool* names_skipped) {
    const char* name = notes.name;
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
    // Files are known by the pair of numbers the system gives them and not by spelling, so "./a"
    // and "a" match alike; a path that does not exist adds nothing.
    for (const std::string& path : skip) {
        uint64_t id[2];
        if (!path.empty() && quarnix::platform_file_id(path.c_str(), id))
            skip_ids.push_back({id[0], id[1]});
    }
    // "src//" becomes "src", so that names shown below it get one separator; a lone "/" is kept.
    std::string base = dir;
    while (base.size() > 1 && (base.back() == '/' || base.back() == kSeparator))
        base.pop_back();
    std::vector<Pending> pending;
    pending.push_back({std::move(top), base, ""});
    std::vector<DirNode> nodes;
    const std::atomic<bool>& stopped = *quarnix::platform_stop_flag();
    while (!pending.empty()) {
        if (stopped.load())
            return false;
        // Moved out before the pop and held as a value, since the pushes below may move the
        // vector's storage. Taking the last entry makes the walk depth first.
        Pending at = std::move(pending.back());
        pending.pop_back();
        if (!quarnix::platform_list_dir(at.dir.get(), &nodes)) {
            std::fprintf(stderr, "%s: %s: cannot be read%s\n", name, at.shown.c_str(),
                         reason().c_str());
            return false;
        }
        if (nodes.empty()) {
            ++unstored->empty_dirs;
            if (notes.name_empty_dirs)
                note(notes, at.shown, "empty directory, not stored");
        }
        for (const DirNode& node : nodes) {
            const std::string shown = at.shown + kSeparator + node.name;
            if (node.kind == NodeKind::link) {
                ++unstored->links;
                note(notes, shown, "symbolic link skipped");
                continue;
            }
            if (node.kind == NodeKind::other) {
                ++unstored->specials;
                note(notes, shown, "not a regular file, skipped");
                continue;
            }
            // Archive paths separate components with "\", so a file named "a\b" would read as "b"
            // inside "a". The test stands before the directory branch: a directory with such a
            // name is left out with everything below it.
            const bool colon = node.name.find(':') != std::string::npos;
            if (node.name.find('\\') != std::string::npos || (colon && !notes.keep_colons)) {
                std::fprintf(stderr,
                             notes.keep_colons
                                 ? "%s: %s: a name with \"\\\" cannot be stored, skipped\n"
                                 : "%s: %s: a name with \":\" or \"\\\" cannot be unpacked "
                                   "safely, skipped\n",
                             name, shown.c_str());
                *names_skipped = true;
                continue;
            }
            const std::string archive_path =
                at.archive_path.empty() ? node.name : at.archive_path + '\\' + node.name;
            if (node.kind == NodeKind::directory) {
                Dir sub(quarnix::platform_open_subdir(at.dir.get(), node.name.c_str()));
                if (!sub) {
                    std::fprintf(stderr, "%s: %s: cannot be read%s\n", name, shown.c_str(),
                                 reason().c_str());
                    return false;
                }
                pending.push_back({std::move(sub), shown, archive_path});
                continue;
            }
            // Matched against the ids gathered above. archive_met is set whether or not a line is
            // printed, so the caller can report the archive itself when notes.archive names it.
            if (std::find(skip_ids.begin(), skip_ids.end(),
                          std::array<uint64_t, 2>{node.id[0], node.id[1]}) != skip_ids.end()) {
                // Named once, as the person named it, whichever of its files was met.
                if (notes.archive.empty())
                    note(notes, shown, "the archive itself, skipped");
                unstored->archive_met = true;
                continue;
            }
            files->push_back({archive_path, shown, node.size});
        }
    }
    // Sorts the whole of `*files`, also what was there before the call; collect_one() passes a
    // fresh list, which keeps the order of the given paths. Byte-wise, "a.c" comes before "a\b"
    // and that before "ab".
    std::sort(files->begin(), files->end(),
              [](const PackFile& a, const PackFile& b) { return a.archive_path < b.archive_path; });
    return true;
}

std::string archive_path_of(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find(':') != std::string::npos)
        return "";
    std::string out;
    // Runs with `at` up to and including the length, so a trailing separator yields one empty
    // part, which is dropped. "./a//b/" gives the parts ".", "a", "", "b", "" and so "a\b".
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

StoredName stored_name(const std::string& path) {
    StoredName name;
    size_t at = 0;
    // A drive only where ":" names one; elsewhere "C:x" is a name like another.
    const bool drive = !quarnix::platform_colon_is_plain() && path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (drive)
        at = 2;
    while (at < path.size() && (path[at] == '/' || path[at] == '\\'))
        ++at;
    // With drives, "C:\dir\f" gives up "C:\" and keeps "dir\f"; "C:f" gives up "C:"; "//x" gives
    // up "//".
    name.removed = path.substr(0, at);
    const std::string rest = path.substr(at);
    for (size_t from = 0; from <= rest.size();) {
        size_t end = rest.find_first_of("/\\", from);
        if (end == std::string::npos)
            end = rest.size();
        const std::string part = rest.substr(from, end - from);
        // A ".." is only flagged and the rest joined on, so "a/../b" leaves "a\b" here: callers
        // must look at `climbs` before they use archive_path.
        if (part == "..")
            name.climbs = true;
        else if (!part.empty() && part != ".")
            name.archive_path += (name.archive_path.empty() ? "" : "\\") + part;
        from = end + 1;
    }
    return name;
}

namespace {

// Where the path `given` is found on disk.
std::string disk_path(const PathOptions& options, const std::string& given) {
    if (options.directory.empty())
        return given;
    // An absolute `given` replaces the directory when joined, so "/etc/f" stays as it is, while
    // "f" with the directory "d" becomes "d/f".
    return (std::filesystem::path(options.directory) / given).string();
}

// Adds the file or the tree at `disk` as `archive`.
bool collect_one(const CollectNotes& notes, const std::string& disk, const std::string& archive,
                 const std::vector<std::string>& skip, std::vector<PackFile>* found,
                 Unstored* unstored, bool* names_skipped) {
    if (Dir dir{quarnix::platform_open_dir(disk.c_str())}) {
        dir.reset();
        std::vector<PackFile> below;
        if (!collect_files(notes, disk, skip, &below, unstored, names_skipped))
            return false;
        for (PackFile& file : below) {
            // The walk names files from the directory down, so the given path goes in front: "src"
            // and "lib\a.c" make "src\lib\a.c". For "." the prefix is empty and the path stays.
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
    // Taken before the close and the id lookup below, either of which could replace the error.
    const std::string why = reason();
    if (file)
        quarnix::platform_close(file);
    if (!sized && not_regular) {
        ++unstored->specials;
        note(notes, disk, "not a regular file, skipped");
        return true;
    }
    if (!sized) {
        // The id lookup tells a file that is there but unreadable from one that is missing.
        uint64_t id[2];
        if (quarnix::platform_file_id(disk.c_str(), id))
            std::fprintf(stderr, "%s: %s: cannot be read%s\n", notes.name, disk.c_str(),
                         why.c_str());
        else
            std::fprintf(stderr, "%s: %s: no such file or directory\n", notes.name, disk.c_str());
        return false;
    }
    found->push_back({archive, disk, size});
    return true;
}

}  // namespace

bool collect_paths(const CollectNotes& notes, const PathOptions& options,
                   const std::vector<std::string>& skip, std::vector<PackFile>* files,
                   Unstored* unstored, bool* names_skipped) {
    // Both sets live for the whole call: `seen` drops an archive path met again under a later
    // argument, `removed` lets each prefix be announced once, so "/a /b" gives one line for "/".
    std::set<std::string> seen;
    std::set<std::string> removed;
    for (const std::string& given : options.paths) {
        const StoredName stored = stored_name(given);
        if (stored.climbs) {
            std::fprintf(stderr,
                         "%s: %s: a path with \"..\" cannot be stored, as extraction would "
                         "refuse it (-C DIR names the paths from another directory)\n",
                         notes.name, given.c_str());
            return false;
        }
        if (!stored.removed.empty() && removed.insert(stored.removed).second && notes.say_removed) {
            std::fprintf(stderr, "%s: removing leading '%s' from member names\n", notes.name,
                         stored.removed.c_str());
        }
        std::vector<PackFile> found;
        if (!collect_one(notes, disk_path(options, given), stored.archive_path, skip, &found,
                         unstored, names_skipped))
            return false;
        for (PackFile& file : found) {
            // The first to claim an archive path wins: with "src/a src" the second "src\a" is
            // dropped. An empty path, which has no name to store, is passed over silently.
            if (file.archive_path.empty() || !seen.insert(file.archive_path).second)
                continue;
            if (options.excluded && options.excluded(file.archive_path))
                continue;
            if (file.archive_path.find(':') != std::string::npos)
                ++unstored->colon_names;
            files->push_back(std::move(file));
        }
    }
    return true;
}

namespace {

// "1 symbolic link", "2 symbolic links".
std::string counted(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void report_unstored(const char* name, const Unstored& unstored, bool hint) {
    std::string parts;
    const auto add = [&parts](uint64_t count, const char* one, const char* many) {
        if (count)
            parts += (parts.empty() ? "" : ", ") + counted(count, one, many);
    };
    add(unstored.links, "symbolic link", "symbolic links");
    add(unstored.specials, "special file", "special files");
    add(unstored.empty_dirs, "empty directory", "empty directories");
    if (!parts.empty())
        std::fprintf(stderr, "%s: not stored (an archive holds regular files only): %s%s\n", name,
                     parts.c_str(), hint ? " (-v names them)" : "");
    // These files were stored, so they get a line of their own, also when nothing was left out.
    if (unstored.colon_names)
        std::fprintf(stderr, "%s: %s, which an extraction on Windows refuses\n", name,
                     counted(unstored.colon_names, "path holds \":\"", "paths hold \":\"").c_str());
}
