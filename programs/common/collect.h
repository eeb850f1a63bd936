// The files below a directory that prepack packs, in archive order.
#pragma once

#include <cstdint>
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
// directory, or a directory below it cannot be read.
bool collect_files(const char* name, const std::string& dir, const std::vector<std::string>& skip,
                   bool quiet, std::vector<PackFile>* files, bool* names_skipped);
