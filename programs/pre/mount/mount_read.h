// The read path of a mount: a file's bytes at any offset, as the kernel asks
// for them, and only checked ones: a stream that ends early gives EIO where
// its bytes are missing, and the read that completes a file's first pass in
// order gives EIO when the file's CRC-32 differs from its entry's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mount_tree.h"
#include "quarnix/archive.h"

struct FileCheck;

struct ReadPath {
    const MountTree* tree = nullptr;
    std::vector<std::unique_ptr<quarnix::Archive>> archives;
    std::vector<std::string> names;  // the archives' names, for what is logged
    std::vector<FileCheck> checks;   // by node, once started
    ReadPath();
    ~ReadPath();
};

// Readies `*r` to check the files of `*r->tree`, which stays unchanged after.
void start_checks(ReadPath* r);

// Copies up to `size` bytes of file node `index` from `offset` into
// `buffer`, setting `*got` (`size`, or fewer where the file ends). Returns 0,
// or EIO when the bytes asked for cannot all be given (the stream ends before
// them, the archive cannot be read) or the read completes the file's first
// pass in order and its CRC-32 differs from its entry's; that file then gives
// EIO to every read. Both are named on stderr once. Safe from several
// threads at once.
int read_file(ReadPath& r, size_t index, uint64_t offset, unsigned char* buffer, size_t size,
              size_t* got);
