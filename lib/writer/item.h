// The entries a writer is given: files read when the archive is written, or
// bytes held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quarnix {
namespace writing {

// One entry to write: a file read when the archive is written, or bytes held.
struct Item {
    std::string archive_path;
    std::string disk_path;  // empty for bytes
    std::vector<unsigned char> bytes;
    uint64_t size = 0;  // when it was added
};

// What failed_path() shows of `item`: its disk path, or for bytes its
// archive path.
const std::string& shown(const Item& item);

// Where an item's bytes are read from: its file, opened anew for each block
// so that any number of workers read at once, or its bytes.
class ItemReader {
  public:
    // Opens a file without following a link and without waiting: what is
    // no longer a regular file since it was added has changed.
    explicit ItemReader(const Item& item);
    ~ItemReader();
    ItemReader(const ItemReader&) = delete;
    ItemReader& operator=(const ItemReader&) = delete;

    // True when the bytes can be read: held, or the file opened.
    bool opened() const { return item_.disk_path.empty() || file_; }
    // After a failed open: true when what stands there is no regular file.
    bool not_regular() const { return not_regular_; }
    // Sets `*length` to the length now; false when it cannot be had.
    bool length(uint64_t* length) const;
    // Sets `*stamp` to what shows a change; bytes held never change.
    bool stamp(FileStamp* stamp) const;
    // Reads up to `size` bytes at `offset`; returns how many arrived.
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const;

  private:
    const Item& item_;
    PlatformFile* file_ = nullptr;
    bool not_regular_ = false;
};

}  // namespace writing
}  // namespace quarnix
