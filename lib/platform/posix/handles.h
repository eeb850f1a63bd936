// What the POSIX files of the platform layer share: the handles behind
// PlatformFile and PlatformDir, and the wait of a stream that a stop ends.
#pragma once

#include <unistd.h>

#include <new>

#include "platform/platform.h"

namespace quarnix {

struct PlatformFile {
    int fd;
    // Standard input or output, a device or a FIFO: a read or write may wait
    // for long, and a caught stop ends that wait.
    bool stream = false;
};

struct PlatformDir {
    int fd;
};

// A file handle for the open `fd`; null (and `fd` closed) when there is no
// memory for it.
inline PlatformFile* wrap_file(int fd) {
    PlatformFile* file = new (std::nothrow) PlatformFile{fd};
    if (!file)
        close(fd);
    return file;
}

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), once
// platform_catch_stops was called; at once before. False (errno EINTR) when
// a stop was caught first.
bool wait_unless_stopped(int fd, short events);

}  // namespace quarnix
