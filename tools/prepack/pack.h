// Packing a directory tree into a PRE archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PlatformFile;

// CRC-32 with the IEEE polynomial (reflected 0xEDB88320, initial and final
// value 0xFFFFFFFF), as zlib's crc32: continues `crc` over `data[0, size)`.
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size);

struct PackOptions {
    bool store = false;  // no compression at all
    int level = 6;       // lzss_compress level, 1..9
    bool verbose = false;
    bool quiet = false;     // no notes of skipped files
    bool progress = false;  // keep a status line on standard error
    int jobs = 1;           // blocks read and encoded at once
};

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

// Writes the archive of `files` to the new, empty file `out`, front to back,
// reading each file in blocks of kLzssBlock bytes that `options.jobs` threads
// read and encode at once; the archive is the same for any number of jobs.
// Memory stays below 64 MiB plus 16 MiB a job whatever the files' sizes: it
// follows the blocks in flight, (2 * jobs + 4) MiB of input, and the buffers
// of at most jobs + 1 retired blocks kept for the next ones. Returns false,
// after a line on stderr, when a file cannot be read or is not the size it
// was found with, the archive would pass 4 GiB - 1 bytes (found before
// anything is read where the sizes alone show it), or a write fails.
bool write_archive(PlatformFile* out, const std::vector<PackFile>& files,
                   const PackOptions& options);
