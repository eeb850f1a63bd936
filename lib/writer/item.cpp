/*
 * Serves an item's bytes by offset, from a file on disk or from the vector the item holds. The
 * constructor settles which, and the other methods take a null handle to mean held bytes, so a
 * caller must see opened() return true before it relies on a length, stamp or read.
 */
#include "writer/item.h"

#include <cstring>

namespace quarnix {
namespace writing {

const std::string& shown(const Item& item) {
    return item.disk_path.empty() ? item.archive_path : item.disk_path;
}

ItemReader::ItemReader(const Item& item) : item_(item) {
    if (!item.disk_path.empty())
        file_ = platform_open_regular(item.disk_path.c_str(), &not_regular_);
}

ItemReader::~ItemReader() {
    if (file_)
        platform_close(file_);
}

bool ItemReader::length(uint64_t* length) const {
    if (!file_) {
        *length = item_.bytes.size();
        return true;
    }
    return platform_file_length(file_, length);
}

bool ItemReader::stamp(FileStamp* stamp) const {
    if (!file_) {
        *stamp = FileStamp();
        return true;
    }
    return platform_file_stamp(file_, stamp);
}

size_t ItemReader::read_at(uint64_t offset, unsigned char* buffer, size_t size) const {
    if (file_)
        return platform_read_at(file_, offset, buffer, size);
    if (offset >= item_.bytes.size())
        return 0;
    // Cannot wrap, as offset is below the size here: with 10 bytes held, offset 8 and size 4 leave
    // 2, so 2 are copied.
    const uint64_t left = item_.bytes.size() - offset;
    const size_t n = left < size ? static_cast<size_t>(left) : size;
    std::memcpy(buffer, item_.bytes.data() + offset, n);
    return n;
}

}  // namespace writing
}  // namespace quarnix
