#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform.h"

namespace quarnix {

struct PlatformFile {
    int fd;
};

struct PlatformDir {
    int fd;
};

namespace {

struct termios saved_termios;
volatile sig_atomic_t termios_saved = 0;

void restore_terminal_and_reraise(int sig) {
    if (termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

PlatformFile* wrap_file(int fd) {
    PlatformFile* file = new (std::nothrow) PlatformFile{fd};
    if (!file)
        close(fd);
    return file;
}

}  // namespace

// There is no drive C:; the directory the program was started from stands in
// for it, as it does on Windows when C:\ cannot be entered.
void platform_enter_start_root() {}

bool platform_chdir(const char* path) {
    return chdir(path) == 0;
}

int platform_processor_count() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1 : static_cast<int>(count);
}

uint64_t platform_free_handles() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    // Past a few thousand the count does not matter: that is plenty.
    if (limit.rlim_cur > 8192)
        return limit.rlim_cur;
    // The handles open now: one cheap probe each, once per extraction.
    uint64_t open_now = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++open_now;
    }
    return limit.rlim_cur > open_now ? limit.rlim_cur - open_now : 0;
}

bool platform_out_of_handles() {
    return errno == EMFILE || errno == ENFILE;
}

uint64_t platform_address_space_left() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    // The first field of statm is the address space in use, in pages.
    uint64_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long long n = 0;
        if (std::fscanf(statm, "%llu", &n) == 1)
            pages = n;
        std::fclose(statm);
    }
    const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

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

bool platform_write(PlatformFile* file, const unsigned char* buffer, size_t size) {
    while (size > 0) {
        const ssize_t put = write(file->fd, buffer, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        buffer += put;
        size -= static_cast<size_t>(put);
    }
    return true;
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

bool platform_close(PlatformFile* file) {
    const bool closed = close(file->fd) == 0;
    delete file;
    return closed;
}

PlatformDir* platform_open_dir(const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    PlatformDir* dir = new (std::nothrow) PlatformDir{fd};
    if (!dir)
        close(fd);
    return dir;
}

PlatformDir* platform_enter_dir(PlatformDir* parent, const char* name) {
    // The open is the check: O_NOFOLLOW refuses a link of any kind, and
    // O_DIRECTORY anything else that is not a directory. mkdirat never
    // follows a link either, so a dangling one is not created through.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent->fd, name, flags);
    if (fd < 0 && errno == ENOENT) {
        mkdirat(parent->fd, name, 0777);
        fd = openat(parent->fd, name, flags);
    }
    if (fd < 0)
        return nullptr;
    PlatformDir* dir = new (std::nothrow) PlatformDir{fd};
    if (!dir)
        close(fd);
    return dir;
}

void platform_close_dir(PlatformDir* dir) {
    close(dir->fd);
    delete dir;
}

bool platform_is_directory(PlatformDir* dir, const char* name) {
    struct stat st;
    return fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

PlatformFile* platform_create_new(PlatformDir* dir, const char* name) {
    // O_EXCL with O_CREAT never opens what stands there, a link included.
    const int fd =
        openat(dir->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd < 0 ? nullptr : wrap_file(fd);
}

PlatformFile* platform_create_temp(PlatformDir* dir, char name[kTempNameSize]) {
    static std::atomic<unsigned> counter{0};
    static const unsigned pid = static_cast<unsigned>(getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = counter.fetch_add(1, std::memory_order_relaxed);
        std::snprintf(name, kTempNameSize, "%s%u-%u", kTempPrefix, pid, n);
        // O_EXCL with O_CREAT never opens what stands there, a link included.
        const int fd =
            openat(dir->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return wrap_file(fd);
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

bool platform_replace(PlatformDir* dir, const char* temp_name, const char* final_name) {
    return renameat(dir->fd, temp_name, dir->fd, final_name) == 0;
}

void platform_remove(PlatformDir* dir, const char* name) {
    unlinkat(dir->fd, name, 0);
}

bool platform_is_device_name(const char*, size_t) {
    return false;
}

bool platform_names_fold_case() {
    return false;
}

void platform_plain_line_ends() {}

bool platform_stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

uint64_t platform_milliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void platform_pause() {
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        termios_saved = 1;
        const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
        for (int sig : signals)
            std::signal(sig, restore_terminal_and_reraise);
        struct termios raw = saved_termios;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
            char key;
            while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
            }
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        termios_saved = 0;
        for (int sig : signals)
            std::signal(sig, SIG_DFL);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

}  // namespace quarnix
