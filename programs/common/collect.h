// The files that prepack and pre pack: the tree below a directory, or the
// paths a command line names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PackFile {
    std::string archive_path;  // relative to the packed directory, "\\" between components
    std::string disk_path;     // where to read it
    uint64_t size = 0;         // its size when it was found
};

// Collects every regular file below `dir`, of any depth, in the order of
// their archive paths (byte-wise), following no link inside `dir`. Symbolic
// links and other non-regular files are skipped with a line on stderr unless
// `quiet`; the files `skip` names (the archive being written and its
// temporary file, if they lie below `dir`) are skipped too. Lines begin with
// `name`. A name the unpacker would refuse or could not hold (a ":" or
// a "\\") is skipped with a line on stderr and sets `*names_skipped`.
// Returns false, after a line on stderr, when `dir` is missing or no
// directory, or a directory below it cannot be read; false without a line
// once a stop is caught (platform_stop_flag).
bool collect_files(const char* name, const std::string& dir, const std::vector<std::string>& skip,
                   bool quiet, std::vector<PackFile>* files, bool* names_skipped);

// What the paths of a command line are taken from.
struct PathOptions {
    std::string directory;           // -C: where they are found; empty: the working directory
    std::vector<std::string> paths;  // as given
    // True for an archive path ("\\" between components) that is not to be
    // packed; null: none is excluded.
    std::function<bool(const std::string& archive_path)> excluded;
};

// The archive path a command-line path stands for: its components joined by
// "\\", either separator, runs of them and "." components counting as
// nothing. Empty when it is rooted, has a drive or a "..", or is nothing.
std::string archive_path_of(const std::string& path);

// Collects the files that `options.paths` name, each a regular file or a
// directory taken whole, in the order given (the files below a directory in
// byte-wise order of their paths), each once. Archive paths are the paths as
// given, made relative as archive_path_of makes them. What `skip` names is
// left out, and links and other files that are not regular are skipped, as
// collect_files does. Returns false, after a line on stderr, for a path that
// is missing, rooted or holds a "..", or a directory that cannot be read.
bool collect_paths(const char* name, const PathOptions& options,
                   const std::vector<std::string>& skip, bool quiet, std::vector<PackFile>* files,
                   bool* names_skipped);
