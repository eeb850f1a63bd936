#include "blob_source.h"

#include <emscripten.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Copies up to `size` bytes of the worker's Blob at `offset` into the
// module's memory at `buffer` and returns how many came (0 past its end or
// when the read fails). self.qxBlobRead reads through a stream of the Blob
// into one buffer of its own: front to back it goes at the disk's pace and
// leaves no garbage behind, where a read of a slice costs a fresh buffer.
// The module waits (Asyncify) while the browser reads.
EM_ASYNC_JS(double, qx_blob_read, (double offset, unsigned char* buffer, double size),
            { return await self.qxBlobRead(offset, buffer, size); });

constexpr size_t kWindow = size_t{4} << 20;

class BlobSource : public quarnix::Source {
  public:
    explicit BlobSource(uint64_t length) : length_(length), window_(kWindow) {}

    uint64_t length() const override { return length_; }

    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        if (offset >= length_)
            return 0;
        size = static_cast<size_t>(std::min<uint64_t>(size, length_ - offset));
        if (size >= kWindow)
            return static_cast<size_t>(
                qx_blob_read(static_cast<double>(offset), buffer, static_cast<double>(size)));
        if (offset < start_ || offset + size > start_ + held_) {
            start_ = offset;
            held_ = static_cast<size_t>(
                qx_blob_read(static_cast<double>(offset), window_.data(), kWindow));
        }
        const size_t got = static_cast<size_t>(std::min<uint64_t>(size, start_ + held_ - offset));
        if (offset >= start_ && got > 0)
            std::memcpy(buffer, window_.data() + (offset - start_), got);
        return offset >= start_ ? got : 0;
    }

  private:
    uint64_t length_;
    // One thread reads (the worker's own), so the window needs no lock.
    mutable std::vector<unsigned char> window_;
    mutable uint64_t start_ = 0;
    mutable size_t held_ = 0;
};

}  // namespace

namespace quarnix_web {

std::unique_ptr<quarnix::Source> make_blob_source(uint64_t length) {
    try {
        return std::make_unique<BlobSource>(length);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace quarnix_web
