// Saved seek points: what read_at found of each compressed file during a
// mount, kept in the user's cache folder when the mount ends and given back
// to the next mount of the same archive, so that it reads far into a large
// file at once. Never any content: the places of the points and the
// decoder's state there.
#pragma once

#include <cstdint>
#include <string>

#include "mount_tree.h"
#include "quarnix/archive.h"

// What identifies an archive file: a saved index is used only for the one
// whose key it holds.
struct ArchiveKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    uint32_t head_crc = 0;  // of its first 64 KiB: its header and first entries
};

// The key of the archive file `name`; false when it cannot be read.
bool archive_key(const std::string& name, ArchiveKey* key);

// The file that keeps the seek points of the archive with `key`, in
// $XDG_CACHE_HOME/quarnix/ or else ~/.cache/quarnix/; empty when neither
// variable is set.
std::string index_path(const ArchiveKey& key);

// Gives the files of archive `which` in `tree` the seek points saved at
// `path`, when the file there is whole (its CRC-32), of this format and has
// `key`; otherwise (missing, stale, damaged, another archive's) changes
// nothing.
void load_index(const std::string& path, const ArchiveKey& key, quarnix::Archive* archive,
                const MountTree& tree, size_t which);

// Saves the seek points of the files of archive `which` in `tree` at `path`
// (a temporary file renamed over it, the folders made as needed), when
// there are any. Returns false with `*error` (the system's reason) when it
// cannot.
bool save_index(const std::string& path, const ArchiveKey& key, const quarnix::Archive& archive,
                const MountTree& tree, size_t which, std::string* error);
