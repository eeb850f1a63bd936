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

// What a collection met that an archive holds no entry for, and the names
// it stored that not every system can extract.
struct Unstored {
    uint64_t links = 0;        // symbolic links (never followed)
    uint64_t specials = 0;     // devices, FIFOs, sockets
    uint64_t empty_dirs = 0;   // directories with nothing below them
    uint64_t colon_names = 0;  // stored paths holding ":", which Windows refuses
    bool archive_met = false;  // the archive being written lay among the paths
};

// How a collection tells what it skipped, on standard error, each line
// beginning with `name`.
struct CollectNotes {
    const char* name = "";
    bool per_file = true;  // a line for each file not packed (prepack; pre with -v)
    // A name that holds ":" is packed (pre) rather than skipped as one the
    // unpacker would refuse (prepack, which sets the status for it).
    bool keep_colons = false;
    bool name_empty_dirs = false;  // empty directories get a line too (pre)
    bool say_removed = true;       // a line for a leading "/" or drive taken off
    // The archive named when it, or its temporary file, is met; empty: the
    // path found is named.
    std::string archive;
};

// Collects every regular file below `dir`, of any depth, in the order of
// their archive paths (byte-wise), following no link inside `dir`. Symbolic
// links, other non-regular files and empty directories are counted in
// `*unstored`, each with a line on stderr when `notes.per_file`; the files
// `skip` names (the archive being written and its temporary file, if they
// lie below `dir`) are left out too. A name with "\\", which no entry can
// hold, is skipped with a line on stderr and sets `*names_skipped`, and so
// is one with ":" unless `notes.keep_colons`. Returns false, after a line on
// stderr, when `dir` is missing or no directory, or a directory below it
// cannot be read; false without a line once a stop is caught
// (platform_stop_flag).
bool collect_files(const CollectNotes& notes, const std::string& dir,
                   const std::vector<std::string>& skip, std::vector<PackFile>* files,
                   Unstored* unstored, bool* names_skipped);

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

// A command-line path as an archive stores it, the way tar stores it.
struct StoredName {
    std::string archive_path;  // as archive_path_of makes the rest; may be empty (".")
    std::string removed;       // the leading "/" or drive ("C:", "C:\\") taken off
    bool climbs = false;       // a ".." component: it cannot be stored
};

// `path` with a leading run of separators, or (where the system has drives)
// a drive and the separators after it, taken off, then made an archive path
// as archive_path_of does; `climbs` set where a component is "..". Reads
// `path` only.
StoredName stored_name(const std::string& path);

// Collects the files that `options.paths` name, each a regular file or a
// directory taken whole, in the order given (the files below a directory in
// byte-wise order of their paths), each once. Archive paths are the paths as
// given, made relative as stored_name makes them: a leading "/" or drive
// is taken off with one line on stderr for each kind taken off. What `skip`
// names is left out, and what is not a regular file is counted, as
// collect_files does. Returns false, after a line on stderr, for a path that
// is missing or holds a "..", or a directory that cannot be read.
bool collect_paths(const CollectNotes& notes, const PathOptions& options,
                   const std::vector<std::string>& skip, std::vector<PackFile>* files,
                   Unstored* unstored, bool* names_skipped);

// Writes, unless nothing was left out, one line on stderr that counts what
// `unstored` holds: "NAME: not stored (an archive holds regular files
// only): 2 symbolic links, 1 empty directory", with "(-v names them)" where
// `hint`; then a second line counting the names with ":" when there are any.
void report_unstored(const char* name, const Unstored& unstored, bool hint);
