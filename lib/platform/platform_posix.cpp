#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform.h"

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

namespace {

struct termios saved_termios;
volatile sig_atomic_t termios_saved = 0;

void restore_terminal_and_reraise(int sig) {
    if (termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A directory handle for `fd`; null (and `fd` closed) when there is none.
PlatformDir* wrap_dir(int fd) {
    if (fd < 0)
        return nullptr;
    PlatformDir* dir = new (std::nothrow) PlatformDir{fd};
    if (!dir)
        close(fd);
    return dir;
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
#ifdef __linux__
    // The processors this process may run on: fewer under taskset or a
    // container's cpuset.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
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

void fill_node(int dir, DirNode* node) {
    struct stat st;
    if (fstatat(dir, node->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        node->kind = NodeKind::other;
        return;
    }
    node->kind = S_ISREG(st.st_mode)   ? NodeKind::file
                 : S_ISDIR(st.st_mode) ? NodeKind::directory
                 : S_ISLNK(st.st_mode) ? NodeKind::link
                                       : NodeKind::other;
    node->size = static_cast<uint64_t>(st.st_size);
    node->id[0] = static_cast<uint64_t>(st.st_dev);
    node->id[1] = static_cast<uint64_t>(st.st_ino);
}

char stop_path[PATH_MAX];
volatile sig_atomic_t stop_path_set = 0;
// What the stops did before platform_remove_on_stop first took them over.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction stop_actions_before[3];
bool stop_actions_saved = false;

void remove_and_reraise(int sig) {
    // Where the signal raised again is delivered only once this returns (as
    // under a thread checker), the interrupted code still finds its errno.
    const int saved_errno = errno;
    if (stop_path_set)
        unlink(stop_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    errno = saved_errno;
}

// A caught stop: the flag the library polls and the signal to end by. A
// wait for a pipe or a terminal holds the stop signals until it begins and
// takes them only while it waits (ppoll), so that a stop that comes just
// before the wait ends it too; no handle is spent on it.
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the stop flag is set from a signal handler");
std::atomic<bool> stop_caught{false};
volatile sig_atomic_t stop_signal = 0;
bool stops_caught = false;  // platform_catch_stops was called
pthread_t stop_thread;      // the thread that reads and writes the streams

void catch_stop(int sig) {
    const int saved_errno = errno;
    if (stop_signal == 0)
        stop_signal = sig;
    stop_caught.store(true);
    // A reader of standard output that the same stop ended must not end the
    // program by another signal.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // A wait ends only on the thread that the signal reaches, and the system
    // may pick any thread for it.
    if (!pthread_equal(pthread_self(), stop_thread))
        pthread_kill(stop_thread, sig);
    errno = saved_errno;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Waits until `fd` is ready for `events`. False (errno EINTR) when a stop
// was caught first.
bool wait_unless_stopped(int fd, short events) {
    if (!stops_caught)
        return true;
    const sigset_t stops = stop_set();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    sigset_t during = before;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigdelset(&during, sig);
    struct pollfd watched = {fd, events, 0};
    while (!stop_caught.load() && ppoll(&watched, 1, nullptr, &during) < 0 && errno == EINTR) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!stop_caught.load())
        return true;  // the read or write itself tells what went wrong, if anything
    errno = EINTR;
    return false;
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

LockResult platform_try_lock(PlatformFile* file) {
    // A lock of the open file, not of the process: a second open in the same
    // process is locked out too, and the lock goes with the last descriptor.
    while (flock(file->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return LockResult::busy;
        if (errno != EINTR)
            return LockResult::failed;
    }
    return LockResult::held;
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

void platform_sleep(uint64_t milliseconds) {
    struct timespec wait = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

bool platform_replace_needs_close() {
    return false;
}

bool platform_list_dir(PlatformDir* dir, std::vector<DirNode>* nodes) {
    nodes->clear();
    const int fd = dup(dir->fd);
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (!listing) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    rewinddir(listing);
    errno = 0;
    while (struct dirent* e = readdir(listing)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        DirNode node;
        node.name = e->d_name;
        fill_node(dir->fd, &node);
        nodes->push_back(std::move(node));
        errno = 0;
    }
    const bool ok = errno == 0;
    closedir(listing);
    return ok;
}

PlatformDir* platform_open_subdir(PlatformDir* parent, const char* name) {
    return wrap_dir(openat(parent->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool platform_prepare_replacement(PlatformDir* dir, const char* name, PlatformFile* temp) {
    struct stat st;
    if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return true;
    // As the one who runs it could write the file, not as rename would let
    // them replace it: an archive that is not theirs to write stays.
    if (faccessat(dir->fd, name, W_OK, AT_EACCESS) != 0)
        return false;
    if (geteuid() == 0 && fchown(temp->fd, st.st_uid, st.st_gid) != 0)
        return false;
    return fchmod(temp->fd, st.st_mode & 07777) == 0;
}

const char* platform_error_text() {
    return errno ? std::strerror(errno) : "";
}

void platform_hold_stop_signals(bool hold) {
    const sigset_t set = stop_set();
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void platform_remove_on_stop(const char* path) {
    if (!path || std::strlen(path) >= sizeof stop_path) {
        stop_path_set = 0;
        if (stop_actions_saved) {
            for (size_t k = 0; k < 3; ++k)
                sigaction(kStopSignals[k], &stop_actions_before[k], nullptr);
            stop_actions_saved = false;
        }
        return;
    }
    if (!stop_actions_saved) {
        for (size_t k = 0; k < 3; ++k)
            sigaction(kStopSignals[k], nullptr, &stop_actions_before[k]);
        stop_actions_saved = true;
    }
    stop_path_set = 0;
    std::strcpy(stop_path, path);
    stop_path_set = 1;
    for (size_t k = 0; k < 3; ++k) {
        // nohup's ignored hangup stays ignored.
        if (stop_actions_before[k].sa_handler != SIG_IGN)
            std::signal(kStopSignals[k], remove_and_reraise);
    }
}

void platform_drop_held_stops() {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (int sig : kStopSignals) {
        if (sigismember(&pending, sig) != 1)
            continue;
        // Ignoring a pending signal discards it.
        struct sigaction ignore = {}, was;
        ignore.sa_handler = SIG_IGN;
        sigaction(sig, &ignore, &was);
        sigaction(sig, &was, nullptr);
    }
}

void platform_catch_stops() {
    if (stops_caught)
        return;
    stops_caught = true;
    stop_thread = pthread_self();
    struct sigaction action = {};
    action.sa_handler = catch_stop;
    action.sa_mask = stop_set();
    // No SA_RESTART (sa_flags 0): a read or write blocked when the stop
    // comes returns.
    // One ignored when the program started stays so (nohup, a background
    // job of a shell without job control).
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
}

const std::atomic<bool>* platform_stop_flag() {
    return &stop_caught;
}

void platform_end_by_stop() {
    if (!stop_caught.load())
        return;
    const int sig = stop_signal;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

bool platform_wait_for_stop(uint64_t milliseconds) {
    if (!stops_caught)
        return false;
    // In steps, as a test's pause can afford: a stop that could not reach
    // the program shows as a wait that runs out.
    const uint64_t end = platform_milliseconds() + milliseconds;
    while (!stop_caught.load() && platform_milliseconds() < end) {
        const struct timespec step = {0, 10 * 1000000L};
        nanosleep(&step, nullptr);
    }
    return stop_caught.load();
}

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

PlatformDir* platform_open_dir(const char* path) {
    return wrap_dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

PlatformDir* platform_enter_dir(PlatformDir* parent, const char* name) {
    // The open is the check: O_NOFOLLOW refuses a link of any kind, and
    // O_DIRECTORY anything else that is not a directory. mkdirat never
    // follows a link either, so a dangling one is not created through.
    // Made first, since an extraction mostly makes its directories: where
    // something stands already the make fails and the open alone decides.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    mkdirat(parent->fd, name, 0777);
    return wrap_dir(openat(parent->fd, name, flags));
}

void platform_close_dir(PlatformDir* dir) {
    close(dir->fd);
    delete dir;
}

bool platform_name_taken(PlatformDir* dir, const char* name) {
    struct stat st;
    return fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool platform_is_directory(PlatformDir* dir, const char* name) {
    struct stat st;
    return fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

PlatformFile* platform_create_new(PlatformDir* dir, const char* name) {
    // O_EXCL with O_CREAT never opens what stands there, a link included.
    const int fd = openat(dir->fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
            openat(dir->fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Tells the next edit that it is in flight (see remove_stale_temps).
            flock(fd, LOCK_EX | LOCK_NB);
            return wrap_file(fd);
        }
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

bool platform_install_new(PlatformDir* dir, const char* temp_name, const char* final_name) {
    // A link never replaces what stands at its name.
    if (linkat(dir->fd, temp_name, dir->fd, final_name, 0) != 0)
        return false;
    unlinkat(dir->fd, temp_name, 0);
    return true;
}

bool platform_sync_dir(PlatformDir* dir) {
    return fsync(dir->fd) == 0;
}

void platform_remove_stale_temps(PlatformDir* dir) {
    std::vector<DirNode> nodes;
    if (!platform_list_dir(dir, &nodes))
        return;
    const size_t prefix = sizeof kTempPrefix - 1;
    for (const DirNode& node : nodes) {
        if (node.kind != NodeKind::file || node.name.compare(0, prefix, kTempPrefix) != 0)
            continue;
        char* end = nullptr;
        const unsigned long pid = std::strtoul(node.name.c_str() + prefix, &end, 10);
        if (end == node.name.c_str() + prefix || *end != '-' || pid == 0 || pid > INT_MAX)
            continue;
        // Its maker is gone (EPERM: it lives, as another user's) ...
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        // ... and no one holds it open: not a process of another namespace
        // that only looks gone from here.
        const int fd =
            openat(dir->fd, node.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dir->fd, node.name.c_str(), 0);
        close(fd);
    }
}

bool platform_is_device_name(const char*, size_t) {
    return false;
}

bool platform_colon_is_plain() {
    return true;
}

bool platform_names_fold_case() {
    return false;
}

void platform_plain_line_ends() {}

bool platform_stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

bool platform_stdin_is_terminal() {
    return isatty(STDIN_FILENO) != 0;
}

bool platform_stdout_is_terminal() {
    return isatty(STDOUT_FILENO) != 0;
}

bool platform_dir_writable(const char* path) {
    // As the caller's own identity, which is who makes the files.
    return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

uint64_t platform_milliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void platform_kill_self() {
    for (;;)
        kill(getpid(), SIGKILL);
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
