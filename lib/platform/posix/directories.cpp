// Directories: opening and entering them without following links, their
// listings, the names in them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/handles.h"

namespace quarnix {

namespace {

// A directory handle for `fd`; null (and `fd` closed) when there is none.
PlatformDir* wrap_dir(int fd) {
    if (fd < 0)
        return nullptr;
    PlatformDir* dir = new (std::nothrow) PlatformDir{fd};
    if (!dir)
        close(fd);
    return dir;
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

}  // namespace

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

PlatformDir* platform_open_dir(const char* path) {
    return wrap_dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    return wrap_dir(fd);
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

bool platform_sync_dir(PlatformDir* dir) {
    return fsync(dir->fd) == 0;
}

bool platform_dir_writable(const char* path) {
    // As the caller's own identity, which is who makes the files.
    return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace quarnix
