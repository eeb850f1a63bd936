// The archive going out to its file, front to back through a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quarnix {
namespace writing {

// An entry's fields are patched once its data is known, and its data may be
// taken back and written again stored.
class ArchiveOut {
  public:
    // Writes to `file` from offset `start` on.
    explicit ArchiveOut(PlatformFile* file, uint64_t start = 0);

    // Where the next byte put goes.
    uint64_t offset() const { return start_ + buffer_.size(); }

    // Appends `size` bytes; false when a write failed.
    bool put(const unsigned char* data, size_t size);

    // Writes `data` at `at`, which lies before offset(); false when a write
    // failed.
    bool put_at(uint64_t at, const unsigned char* data, size_t size);

    // Drops what was put from `at` (not past offset()) on.
    void rewind(uint64_t at);

    // Appends `size` bytes at `offset` of `from` as they are, through the
    // platform's fastest copy; false when it failed.
    bool copy_from(PlatformFile* from, uint64_t offset, uint64_t size);

    // Writes what is left; false when a write failed.
    bool flush();

    // Writes what is left and cuts the file where the archive ends.
    bool finish();

    // The system's reason for the first write that failed, taken as it
    // failed (what runs after it may change the system's last error);
    // empty while none has.
    const std::string& failure() const { return failure_; }

  private:
    // `ok`, after taking the system's reason when it is false.
    bool noted(bool ok);

    static constexpr size_t kSize = 1 << 20;
    PlatformFile* file_;
    uint64_t start_;  // where the buffer goes in the file
    std::vector<unsigned char> buffer_;
    std::string failure_;
};

}  // namespace writing
}  // namespace quarnix
