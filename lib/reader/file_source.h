// The archive's bytes read from a file that someone else keeps open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "quarnix/archive.h"

namespace quarnix {

// A Source of the first `length` bytes of `file`, which stays open (and
// owned by the caller) for as long as this lives; reads past `length` give
// what the file holds there. Safe to read from several threads at once.
class FileSource : public Source {
  public:
    FileSource(PlatformFile* file, uint64_t length) : file_(file), length_(length) {}
    // The length given when it was made.
    uint64_t length() const override { return length_; }
    // Reads up to `size` bytes at `offset` into `buffer`; returns how many
    // arrived, fewer only at the end of the file or when the read failed.
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        return platform_read_at(file_, offset, buffer, size);
    }

  private:
    PlatformFile* file_;
    uint64_t length_;
};

}  // namespace quarnix
