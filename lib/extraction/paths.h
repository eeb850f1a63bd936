// Entry paths below the output root: which may be made, the keys by which
// entries in flight are compared, and the chain of directories that makes
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarnix/extract.h"

namespace quarnix {

struct PlatformDir;

// True when a component of `path` names a device on this platform (see
// platform_is_device_name), so that no file could be made for it.
bool names_device(const char* path);

// An open directory, closed when the last holder lets it go.
using DirHandle = std::shared_ptr<PlatformDir>;

// Opens the directory `path` as the output root; null when it cannot.
DirHandle open_output_root(const std::string& path);

// The keys by which the names of entries in flight are compared. A key is a
// path with its components joined by "/", "." components left out, and,
// where the platform's names fold case, compared without case and without
// the trailing dots and spaces it drops. Keys are compared by a 64-bit hash:
// two keys with one hash only cost a wait or a rename that was not needed.
struct PathKeys {
    std::string key;             // the whole path's key
    uint64_t hash = 0;           // of `key`
    uint64_t parent = 0;         // of the key of the directory that holds it
    std::vector<uint64_t> dirs;  // of each non-empty directory key, outermost first
    bool temp_like = false;      // a component begins as a temporary name does
};

// Fills `*keys` for `path`, reusing its storage: no allocation once it has
// held a path this long and this deep.
void path_keys(const char* path, PathKeys* keys);

// The directories of the previous entry's path, still open, so that an entry
// in the same directory opens none of them again.
struct DirChain {
    DirHandle root;         // the output root
    size_t most_held = 32;  // open directories it keeps, below the root
    std::vector<std::string> names;
    std::vector<DirHandle> dirs;  // dirs[i] is names[0..i] below the root
};

// Opens (making what is missing) every directory component of `path` (all but
// the part after the last separator) inside `chain->root`, one below the
// other, never through a link, keeping at most `chain->most_held` of them
// open for the next path (and two more while it walks), and rewrites each "/" it passes to "\\" in
// place. Runs of separators count once. Returns the directory that holds the
// file and sets `*file_name` to the part after the last separator; null at the
// first component that can be neither opened nor made, or when the chain has
// no root; the rest of the path is then not rewritten.
DirHandle mkdirs(DirChain* chain, char* path, const char** file_name);

}  // namespace quarnix
