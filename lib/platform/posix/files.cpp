// Files opened by path: reading them, their stamps and ids, writing at
// offsets, copying between them, making them durable.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/handles.h"

namespace quarnix {

PlatformFile* platform_open_archive(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Linux opens a directory for reading; Windows does not, and neither do we.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return wrap_file(fd);
}

bool platform_regular_file_size(const char* path, uint64_t* size) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

namespace {

// Opens a path of any length: the parts the system cannot take whole are
// opened one below the other, as directories, as the path names them.
int open_long(const char* path, int flags) {
    constexpr size_t kMostAtOnce = PATH_MAX - 1;
    size_t length = std::strlen(path);
    if (length <= kMostAtOnce)
        return open(path, flags | O_CLOEXEC);
    std::string rest(path, length);
    int dir = AT_FDCWD;
    while (rest.size() > kMostAtOnce) {
        const size_t cut = rest.rfind('/', kMostAtOnce);
        if (cut == std::string::npos || cut == 0) {
            if (dir != AT_FDCWD)
                close(dir);
            errno = ENAMETOOLONG;
            return -1;
        }
        const int next =
            openat(dir, rest.substr(0, cut).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir != AT_FDCWD)
            close(dir);
        if (next < 0)
            return -1;
        dir = next;
        rest.erase(0, cut + 1);
    }
    const int fd = openat(dir, rest.c_str(), flags | O_CLOEXEC);
    const int saved = errno;
    if (dir != AT_FDCWD)
        close(dir);
    errno = saved;
    return fd;
}

}  // namespace

PlatformFile* platform_open_regular(const char* path, bool* not_regular) {
    *not_regular = false;
    const int fd = open_long(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *not_regular = errno == ELOOP;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *not_regular = true;
        close(fd);
        return nullptr;
    }
    return wrap_file(fd);
}

bool platform_file_stamp(PlatformFile* file, FileStamp* stamp) {
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return false;
    stamp->size = static_cast<uint64_t>(st.st_size);
    stamp->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp->changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool platform_file_id(const char* path, uint64_t id[2]) {
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    id[0] = static_cast<uint64_t>(st.st_dev);
    id[1] = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool platform_open_file_id(PlatformFile* file, uint64_t id[2]) {
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return false;
    id[0] = static_cast<uint64_t>(st.st_dev);
    id[1] = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool platform_path_stamp(const char* path, uint64_t id[2], FileStamp* stamp) {
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    id[0] = static_cast<uint64_t>(st.st_dev);
    id[1] = static_cast<uint64_t>(st.st_ino);
    stamp->size = static_cast<uint64_t>(st.st_size);
    stamp->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp->changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool platform_file_length(PlatformFile* file, uint64_t* length) {
    // Not every file that opens has a length that fstat knows (sysfs files
    // claim a page), but every one that can be read through has an end to seek.
    const off_t end = lseek(file->fd, 0, SEEK_END);
    if (end < 0)
        return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

size_t platform_read_at(PlatformFile* file, uint64_t offset, unsigned char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got =
            pread(file->fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

uint64_t platform_copy_in_kernel(PlatformFile* from, uint64_t offset, uint64_t size,
                                 PlatformFile* to) {
    // Older kernels, other file systems and pipes refuse; ENOSYS holds for
    // every later call too.
    static std::atomic<bool> refused{false};
    uint64_t done = 0;
    while (done < size && !refused.load(std::memory_order_relaxed)) {
        off_t in_offset = static_cast<off_t>(offset + done);
        const uint64_t chunk = size - done < (uint64_t{1} << 30) ? size - done : uint64_t{1} << 30;
        const ssize_t copied =
            copy_file_range(from->fd, &in_offset, to->fd, nullptr, static_cast<size_t>(chunk), 0);
        if (copied > 0) {
            done += static_cast<uint64_t>(copied);
        } else if (copied < 0 && errno == EINTR) {
            continue;
        } else {
            if (copied < 0 && errno == ENOSYS)
                refused.store(true, std::memory_order_relaxed);
            break;
        }
    }
    return done;
}

PlatformFile* platform_open_update(const char* path, bool* writable) {
    *writable = true;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        const int error = errno;
        *writable = false;
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            errno = error;
    }
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    return wrap_file(fd);
}

namespace {

bool copy_through_buffer(PlatformFile* from, uint64_t from_offset, uint64_t size, PlatformFile* to,
                         uint64_t to_offset) {
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
    for (uint64_t done = 0; done < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
        if (platform_read_at(from, from_offset + done, buffer.data(), want) != want ||
            !platform_write_at(to, to_offset + done, buffer.data(), want))
            return false;
        done += want;
    }
    return true;
}

}  // namespace

bool platform_copy_range(PlatformFile* from, uint64_t from_offset, uint64_t size, PlatformFile* to,
                         uint64_t to_offset) {
    // Refused by older kernels and some file systems (ENOSYS, EXDEV,
    // EINVAL, EOPNOTSUPP): what is left goes through the buffer. 0 copied
    // is the end of `from`, which the buffer tells apart from a failure.
    uint64_t done = 0;
    while (done < size) {
        off_t in = static_cast<off_t>(from_offset + done);
        off_t out = static_cast<off_t>(to_offset + done);
        const uint64_t chunk = std::min<uint64_t>(size - done, uint64_t{1} << 30);
        const ssize_t copied =
            copy_file_range(from->fd, &in, to->fd, &out, static_cast<size_t>(chunk), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            break;
        done += static_cast<uint64_t>(copied);
    }
    return copy_through_buffer(from, from_offset + done, size - done, to, to_offset + done);
}

bool platform_write_at(PlatformFile* file, uint64_t offset, const unsigned char* buffer,
                       size_t size) {
    while (size > 0) {
        const ssize_t put = pwrite(file->fd, buffer, size, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        buffer += put;
        offset += static_cast<uint64_t>(put);
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool platform_truncate(PlatformFile* file, uint64_t length) {
    return ftruncate(file->fd, static_cast<off_t>(length)) == 0;
}

bool platform_sync(PlatformFile* file) {
    return fsync(file->fd) == 0;
}

bool platform_sync_unless(PlatformFile* file, const std::atomic<bool>* cancel) {
#if defined(SYNC_FILE_RANGE_WRITE) && !defined(__EMSCRIPTEN__)
    // (Emscripten's headers name sync_file_range, its libc has none.)
    // All of it is sent to the disk at once, so that the device stays busy,
    // and waited for piece by piece; fsync then writes what is left.
    constexpr off_t kPiece = 8 << 20;
    struct stat st;
    if (fstat(file->fd, &st) == 0 && sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) {
        for (off_t at = 0; at < st.st_size; at += kPiece) {
            if (cancel->load())
                return false;
            if (sync_file_range(file->fd, at, kPiece,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                break;
        }
    }
#endif
    return !cancel->load() && fsync(file->fd) == 0 && !cancel->load();
}

bool platform_close(PlatformFile* file) {
    const bool closed = close(file->fd) == 0;
    delete file;
    return closed;
}

}  // namespace quarnix
