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

// Collects every regular file below `dir` in the order of their archive paths
// (byte-wise). Symbolic links and other non-regular files are skipped with a
// line on stderr unless `quiet`; `skip` (the archive being written, if it lies
// below `dir`) is skipped too. Returns false, after a line on stderr, when
// `dir` is no directory, cannot be read, or holds a name the unpacker would
// refuse or could not hold (a ":" or a "\\").
bool collect_files(const std::string& dir, const std::string& skip, bool quiet,
                   std::vector<PackFile>* files);
