/*
 * Gathers output in a buffer that stands for the file's bytes from start_ on. Patches and rewinds
 * compare their position with start_ to tell buffered bytes from written ones. finish() comes
 * last, since it sets the file's length.
 */
#include "writer/archive_out.h"

#include <cstring>

namespace quarnix {
namespace writing {

ArchiveOut::ArchiveOut(PlatformFile* file, uint64_t start) : file_(file), start_(start) {
    buffer_.reserve(kSize);
}

bool ArchiveOut::put(const unsigned char* data, size_t size) {
    // Large pieces (a stored block) go straight to the file, not through
    // another copy.
    if ((buffer_.size() + size > kSize || size >= kSize / 4) && !flush())
        return false;
    // The flush above emptied the buffer, so start_ is this piece's own offset.
    if (size >= kSize / 4) {
        if (!noted(platform_write_at(file_, start_, data, size)))
            return false;
        start_ += size;
        return true;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    return true;
}

bool ArchiveOut::put_at(uint64_t at, const unsigned char* data, size_t size) {
    if (at >= start_) {
        std::memcpy(buffer_.data() + (at - start_), data, size);
        return true;
    }
    // A patch may begin before start_ and run into the buffer; flushing first keeps a later flush
    // from overwriting its tail.
    return flush() && noted(platform_write_at(file_, at, data, size));
}

void ArchiveOut::rewind(uint64_t at) {
    if (at >= start_) {
        buffer_.resize(at - start_);
        return;
    }
    // Bytes already written past `at` stay in the file until overwritten or cut by finish().
    buffer_.clear();
    start_ = at;
}

bool ArchiveOut::copy_from(PlatformFile* from, uint64_t offset, uint64_t size) {
    if (!flush() || !noted(platform_copy_range(from, offset, size, file_, start_)))
        return false;
    start_ += size;
    return true;
}

bool ArchiveOut::flush() {
    const bool ok =
        buffer_.empty() || noted(platform_write_at(file_, start_, buffer_.data(), buffer_.size()));
    start_ += buffer_.size();
    buffer_.clear();
    return ok;
}

bool ArchiveOut::finish() {
    return flush() && noted(platform_truncate(file_, start_));
}

bool ArchiveOut::noted(bool ok) {
    if (!ok && failure_.empty())
        failure_ = platform_error_text();
    return ok;
}

}  // namespace writing
}  // namespace quarnix
