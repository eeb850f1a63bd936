// Temporary files and the names they take at the end, and the locks that
// tell a file in flight or an archive being changed.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/posix/handles.h"
#include "platform/temp_names.h"

namespace quarnix {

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

bool platform_replace_needs_close() {
    return false;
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
        make_temp_name(name, pid, n);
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

void platform_remove_stale_temps(PlatformDir* dir) {
    std::vector<DirNode> nodes;
    if (!platform_list_dir(dir, &nodes))
        return;
    for (const DirNode& node : nodes) {
        unsigned long pid = 0;
        if (node.kind != NodeKind::file || !temp_name_maker(node.name, &pid) || pid == 0 ||
            pid > INT_MAX)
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

}  // namespace quarnix
