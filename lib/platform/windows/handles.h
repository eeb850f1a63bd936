// What the Windows files of the platform layer share: the handles behind
// PlatformFile and PlatformDir, and the flag a caught stop sets.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "platform/platform.h"

namespace quarnix {

struct PlatformFile {
    HANDLE handle;
    // Standard input or output, a device or a pipe: a read or write may wait
    // for long, and a caught stop ends that wait.
    bool stream = false;
};

// Windows has no directory handles to open names relative to, so a directory
// is its absolute path, ending in "\\", checked component by component as it
// is entered.
struct PlatformDir {
    std::string path;
};

// A file handle for the open `handle`; null (and `handle` closed) when there
// is no memory for it.
inline PlatformFile* wrap_file(HANDLE handle) {
    PlatformFile* file = new (std::nothrow) PlatformFile{handle};
    if (!file)
        CloseHandle(handle);
    return file;
}

// The 64-bit number of the two halves the system gives.
inline uint64_t join64(DWORD high, DWORD low) {
    return (static_cast<uint64_t>(high) << 32) | low;
}

// True from the first caught stop on (platform_catch_stops); what
// platform_stop_flag gives.
extern std::atomic<bool> stop_caught;

// Names the calling thread (where `stream`), while it lives, as one waiting
// in a read or write of a stream, which a caught stop cancels (a pipe may be
// read on a thread of its own while another writes the listing).
class StreamWait {
  public:
    explicit StreamWait(bool stream);
    ~StreamWait();
    StreamWait(const StreamWait&) = delete;
    StreamWait& operator=(const StreamWait&) = delete;

  private:
    int slot_ = -1;
};

}  // namespace quarnix
