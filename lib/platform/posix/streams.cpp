// Reads and writes in order: standard input and output, devices and FIFOs
// (whose waits a caught stop ends), and a file written from start to end.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/handles.h"

namespace quarnix {

PlatformFile* platform_stdin() {
    static PlatformFile in{STDIN_FILENO, true};
#ifdef F_SETPIPE_SZ
    // A pipe's 64 KiB costs a read, a poll and a wake-up of its writer for
    // every 64 KiB; a larger one lets both sides run in longer strides. The
    // system may refuse it, and the pipe then works as it was.
    static const bool grown = [] {
        struct stat st;
        if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
            (void)fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
        return true;
    }();
    (void)grown;
#endif
    return &in;
}

PlatformFile* platform_stdout() {
    static PlatformFile out{STDOUT_FILENO, true};
    return &out;
}

size_t platform_read(PlatformFile* file, unsigned char* buffer, size_t size) {
    for (;;) {
        if (file->stream && !wait_unless_stopped(file->fd, POLLIN))
            return 0;
        const ssize_t got = read(file->fd, buffer, size);
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 ? 0 : static_cast<size_t>(got);
    }
}

bool platform_write(PlatformFile* file, const unsigned char* buffer, size_t size) {
    // To a pipe in pieces, each after the pipe has room, so that a stop
    // finds no write blocked for long.
    constexpr size_t kStreamPiece = 64 << 10;
    while (size > 0) {
        if (file->stream && !wait_unless_stopped(file->fd, POLLOUT))
            return false;
        const size_t piece = file->stream && size > kStreamPiece ? kStreamPiece : size;
        const ssize_t put = write(file->fd, buffer, piece);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        buffer += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool platform_is_special_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

PlatformFile* platform_open_output(const char* path) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    PlatformFile* file = fd < 0 ? nullptr : wrap_file(fd);
    if (file)
        file->stream = true;
    return file;
}

}  // namespace quarnix
