// What an editor holds between open() and commit(): the archive's entries as
// they will be written, and the new content some of them take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/format.h"
#include "platform/platform.h"
#include "quarnix/editor.h"
#include "writer/item.h"
#include "writer/settings.h"

namespace quarnix {

constexpr size_t kNoItem = static_cast<size_t>(-1);

struct Editor::Impl {
    EditOptions options;
    writing::Settings settings;
    std::string path;  // as the caller named it
    PlatformFile* file = nullptr;
    bool writable = false;                   // the handle may write (for appends)
    std::string refusal;                     // why it may not
    uint64_t length = 0;                     // of the file when it was opened
    uint64_t id[2] = {};                     // the file that was read, locked
    FileStamp stamp;                         // and how it stood then
    bool missing = false;                    // nothing stood at the path: commit() makes it
    uint64_t area_end = kArchiveHeaderSize;  // past the last entry's pad
    std::unique_ptr<Archive> archive;
    std::vector<EditEntry> entries;
    std::vector<writing::Item> items;  // new content
    std::vector<size_t> item_of;       // per entry: its item, or kNoItem
    bool rewrite = false;              // an entry of the archive changes or goes
    bool committed = false;
    std::string failed;
    std::string reason;

    ~Impl() {
        archive.reset();
        if (file)
            platform_close(file);
    }
};

// The data's end of an entry of the archive.
inline uint64_t data_end(const Entry& entry) {
    return entry.data_offset + (entry.compressed_size ? entry.compressed_size : entry.size);
}

// True when the archive's path still holds the file that was read, as it
// stood then: no writer that takes no lock has replaced or changed it.
bool still_ours(const Editor::Impl& e);

// Writes the edits of `e` (see Editor::commit).
Status commit_edits(Editor::Impl& e);

}  // namespace quarnix
