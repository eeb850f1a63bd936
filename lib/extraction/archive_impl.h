// What an open archive holds, for the walk, the reader and the extraction.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "quarnix/archive.h"

namespace quarnix {

struct RandomAccess;  // read_at's seek points and cache

struct Archive::Impl {
    std::unique_ptr<Source> source;
    // Set when the source is this open file: stored entries are then copied
    // file to file inside the kernel.
    PlatformFile* file = nullptr;
    RandomAccess* random = nullptr;  // made with the archive; null without memory
    ~Impl();
};

// The state read_at keeps for one archive; null when memory runs out.
RandomAccess* new_random_access();

// Releases what new_random_access made.
void free_random_access(RandomAccess* random);

// Walks the entries of `source` as Archive::for_each_entry does, calling
// `visit` with each whole entry (one Entry, refilled each time).
Status walk_entries(const Source& source, const std::function<bool(const Entry&)>& visit,
                    uint64_t* ended_at);

}  // namespace quarnix
