/*
 * Holds the changes of a writable mount: a tree of nodes in memory, and a locked folder beside the
 * archive with the bytes of written files. open_overlay copies the base tree index by index, and
 * new nodes go behind it. Nodes are flagged as removed but never erased, so an index stays valid
 * and also names the node's data file. A file is read from the archive until make_own copies it at
 * its first change. overlay_read, overlay_write and overlay_sync take the lock themselves; the
 * other functions do not, so callers must keep them from running against each other.
 */
#include "mount_overlay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An entry holds at most 4 GiB - 1 bytes.
constexpr uint64_t kMostFileSize = 0xFFFFFFFFu;

// The folder and name parts of `path`.
void split_path(const std::string& path, std::string* dir, std::string* name) {
    // "x/y" gives "x" and "y", and "y" alone gives "." as its folder. "/y" needs a case of its
    // own, since the text before its slash is empty.
    const size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of the names of the archive's change folders: hidden, beside
// it; `*dir` the absolute path of its folder, which names it wherever the
// process stands later.
std::string folder_prefix(const std::string& archive, std::string* dir) {
    std::string name;
    split_path(archive, dir, &name);
    char resolved[PATH_MAX];
    // If the folder cannot be resolved, it stays as it was written in the archive's path.
    if (realpath(dir->c_str(), resolved))
        *dir = resolved;
    return "." + name + ".pre-changes.";
}

// Works on one level only, which is enough for the plain files kept there. Failures are not
// reported, and descriptors still open on the files stay usable.
void remove_folder(const std::string& folder) {
    if (DIR* d = opendir(folder.c_str())) {
        while (const struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((folder + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(folder.c_str());
}

// commit_overlay builds this same path by itself, so the two must change together.
std::string data_file(const Overlay& o, size_t index) {
    return o.folder + "/" + std::to_string(index);
}

// Notes a change in the folder's list of changes, which also tells a later
// mount that the folder holds unsaved ones: what a person finds there if the
// mount ends before its commit. Control bytes of names show as "?".
void note(Overlay& o, const std::string& line) {
    // Set before the list is opened, because the commit depends on this flag and not on the list
    // being writable.
    o.changed = true;
    // Opened at the first change and not earlier: look_for_left_changes takes a folder without
    // this file for one that holds nothing and deletes it.
    if (o.journal_fd < 0)
        o.journal_fd =
            open((o.folder + "/changes").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (o.journal_fd < 0)
        return;
    std::string text = line;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    }
    text += '\n';
    const ssize_t ignored = write(o.journal_fd, text.data(), text.size());
    (void)ignored;
}

void touch(Overlay& o, size_t index) {
    clock_gettime(CLOCK_REALTIME, &o.nodes[index].time);
}

// Gives file node `index` its own file holding its first `keep` bytes.
int make_own(Overlay& o, size_t index, uint64_t keep) {
    OverlayNode& n = o.nodes[index];
    // Later changes find the file already copied, and `keep` then plays no part.
    if (n.own)
        return 0;
    const std::string path = data_file(o, index);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return EIO;
    // At most 1 MiB at a time: 2.5 MiB are copied in three rounds. With nothing to keep, the
    // buffer is empty and the loop does not run.
    std::vector<unsigned char> buffer(std::min<uint64_t>(keep, 1 << 20));
    for (uint64_t at = 0; at < keep;) {
        size_t got = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), keep - at));
        // The index fits the base tree because a file made during the mount owns its bytes from
        // the start and never gets here.
        int error = read_file(*o.read, index, at, buffer.data(), want, &got);
        // Fewer bytes than asked for would leave a hole in the copy, so that is an error too.
        if (error == 0 && got != want)
            error = EIO;
        if (error == 0 &&
            pwrite(fd, buffer.data(), got, static_cast<off_t>(at)) != static_cast<ssize_t>(got))
            error = errno == ENOSPC ? ENOSPC : EIO;
        // The node has not been touched yet, so after a failure the file is still read from the
        // archive.
        if (error != 0) {
            close(fd);
            unlink(path.c_str());
            return error;
        }
        at += got;
    }
    // Set only when the copy is complete, since readers choose their source by this flag.
    n.own = true;
    n.fd = fd;
    note(o, "written: " + overlay_path(o, index) + " (its bytes in " + std::to_string(index) + ")");
    return 0;
}

// Also true for the directory itself. overlay_rename needs this to refuse moving a into a/b, which
// would make a loop of parents that overlay_path could never leave.
bool is_below(const Overlay& o, size_t node, size_t dir) {
    for (;;) {
        if (node == dir)
            return true;
        if (node == 0)
            return false;
        node = o.nodes[node].parent;
    }
}

}  // namespace

// Closes what close_overlay has not: that function resets each descriptor to -1. The folder itself
// is left in place.
Overlay::~Overlay() {
    for (OverlayNode& n : nodes) {
        if (n.fd >= 0)
            close(n.fd);
    }
    if (lock_fd >= 0)
        close(lock_fd);
    if (journal_fd >= 0)
        close(journal_fd);
}

bool look_for_left_changes(const std::string& archive) {
    std::string dir;
    const std::string prefix = folder_prefix(archive, &dir);
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be listed does not stop the mount.
    if (!d)
        return true;
    bool free = true;
    // The names are collected first, because remove_folder changes the directory that is being
    // listed.
    std::vector<std::string> found;
    while (const struct dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            found.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string& folder : found) {
        const int fd = open((folder + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // The system drops such a lock when its holder ends, even by a crash, so a refusal points
        // to a mount that is still running.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "pre: %s: a writable mount of it is running (its changes in %s)\n",
                         archive.c_str(), folder.c_str());
            free = false;
        } else if (access((folder + "/changes").c_str(), F_OK) == 0) {
            std::fprintf(stderr, "pre: %s: unsaved changes were left in %s\n", archive.c_str(),
                         folder.c_str());
        } else {
            remove_folder(folder);  // a mount that ended before changing anything
        }
        close(fd);
    }
    return free;
}

bool open_overlay(Overlay* o, const std::string& archive, const MountTree* base, ReadPath* read,
                  std::string* error) {
    std::string dir;
    const std::string prefix = folder_prefix(archive, &dir);
    // mkdtemp replaces the six X with characters that make the name new, and creates the folder
    // for its owner alone.
    std::string pattern = dir + "/" + prefix + "XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        *error =
            "cannot make a folder for the changes beside it: " + std::string(std::strerror(errno));
        return false;
    }
    o->folder = pattern;
    o->lock_fd = open((o->folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (o->lock_fd < 0 || flock(o->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        *error = "cannot lock " + o->folder + ": " + std::strerror(errno);
        remove_folder(o->folder);
        return false;
    }
    // Every written file keeps its descriptor until the mount ends.
    struct rlimit files;
    // Raises the soft limit to the hard one, which needs no privilege. If that fails, the mount
    // goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    o->archive = archive;
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole name is taken.
    o->archive_path = dir + "/" + archive.substr(archive.rfind('/') + 1);
    o->base = base;
    o->read = read;
    o->base_count = base->nodes.size();
    struct stat st;
    // Stays zero when the archive cannot be examined; otherwise its modification time is shown for
    // each file and directory.
    struct timespec time = {};
    if (stat(archive.c_str(), &st) == 0)
        time = st.st_mtim;
    // Same index in both trees: read_file and the commit's plan rely on it.
    o->nodes.resize(base->nodes.size());
    for (size_t i = 0; i < base->nodes.size(); ++i) {
        const MountNode& b = base->nodes[i];
        OverlayNode& n = o->nodes[i];
        n.directory = b.directory;
        n.parent = b.parent;
        // A copy that later changes edit, while the base keeps the old names for the commit to
        // compare with.
        n.children = b.children;
        n.size = b.directory ? 0 : b.file.size;
        n.time = time;
    }
    return true;
}

void close_overlay(Overlay* o, bool keep) {
    for (OverlayNode& n : o->nodes) {
        if (n.fd >= 0)
            close(n.fd);
        n.fd = -1;
    }
    // The lock is let go after the removal, so another mount does not find the folder unlocked and
    // half emptied. A folder that is kept is reported by look_for_left_changes later.
    if (!keep && !o->folder.empty())
        remove_folder(o->folder);
    if (o->lock_fd >= 0)
        close(o->lock_fd);
    o->lock_fd = -1;
    if (o->journal_fd >= 0)
        close(o->journal_fd);
    o->journal_fd = -1;
}

// Nodes do not store their names, so each one is looked up among its parent's children on the way
// to the root. It must therefore be called while the node is still linked: an unlinked one adds no
// name. The root gives an empty path.
std::string overlay_path(const Overlay& o, size_t index) {
    std::vector<const std::string*> names;
    while (index != 0) {
        const size_t parent = o.nodes[index].parent;
        for (const auto& [name, child] : o.nodes[parent].children) {
            if (child == index) {
                names.push_back(&name);
                break;
            }
        }
        index = parent;
    }
    std::string path;
    // The names were gathered from the bottom up: c, b, a gives "a/b/c", with no slash after the
    // last.
    for (size_t k = names.size(); k-- > 0;)
        path += *names[k] + (k ? "/" : "");
    return path;
}

int overlay_find(const Overlay& o, size_t parent, const std::string& name, size_t* index) {
    const OverlayNode& dir = o.nodes[parent];
    if (!dir.directory)
        return ENOTDIR;
    const auto child = dir.children.find(name);
    if (child == dir.children.end())
        return ENOENT;
    *index = child->second;
    return 0;
}

int overlay_make(Overlay& o, size_t parent, const std::string& name, bool directory,
                 size_t* index) {
    if (!o.nodes[parent].directory)
        return ENOTDIR;
    if (name.size() > 255)
        return ENAMETOOLONG;
    if (o.nodes[parent].children.count(name))
        return EEXIST;
    // The index the node will get, needed now because it names the data file.
    const size_t made = o.nodes.size();
    OverlayNode n;
    n.directory = directory;
    n.parent = parent;
    if (!directory) {
        // Opened before the tree is touched, so a failure leaves no node behind.
        n.fd = open(data_file(o, made).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (n.fd < 0)
            return EIO;
        n.own = true;
    }
    // May move the whole array, so no reference to a node can be kept across it.
    o.nodes.push_back(std::move(n));
    o.nodes[parent].children[name] = made;
    touch(o, made);
    touch(o, parent);
    note(o, directory ? "made directory: " + overlay_path(o, made)
                      : "made: " + overlay_path(o, made) + " (its bytes in " +
                            std::to_string(made) + ")");
    *index = made;
    return 0;
}

int overlay_remove(Overlay& o, size_t parent, const std::string& name, bool directory) {
    size_t index = 0;
    if (const int error = overlay_find(o, parent, name, &index))
        return error;
    OverlayNode& n = o.nodes[index];
    if (n.directory != directory)
        return directory ? ENOTDIR : EISDIR;
    if (directory && !n.children.empty())
        return ENOTEMPTY;
    // Before the name is erased, since overlay_path could not find it afterwards.
    note(o, "removed: " + overlay_path(o, index));
    // The node and its descriptor stay, so a program that still has the file open can go on
    // reading and writing it.
    n.removed = true;
    o.nodes[parent].children.erase(name);
    touch(o, parent);
    return 0;
}

int overlay_rename(Overlay& o, size_t parent, const std::string& name, size_t new_parent,
                   const std::string& new_name, bool no_replace) {
    size_t index = 0;
    if (const int error = overlay_find(o, parent, name, &index))
        return error;
    if (!o.nodes[new_parent].directory)
        return ENOTDIR;
    if (new_name.size() > 255)
        return ENAMETOOLONG;
    // The new place must not lie inside the directory being moved, or both would be cut off from
    // the root.
    if (o.nodes[index].directory && is_below(o, new_parent, index))
        return EINVAL;
    size_t standing = 0;
    if (overlay_find(o, new_parent, new_name, &standing) == 0) {
        // Both names lead to the same node, so there is nothing to do, even when replacing is
        // forbidden.
        if (standing == index)
            return 0;
        if (no_replace)
            return EEXIST;
        const OverlayNode& s = o.nodes[standing];
        if (s.directory && !o.nodes[index].directory)
            return EISDIR;
        if (!s.directory && o.nodes[index].directory)
            return ENOTDIR;
        if (s.directory && !s.children.empty())
            return ENOTEMPTY;
        // The replaced node loses its name below, and this flag makes the commit remove its
        // entries.
        o.nodes[standing].removed = true;
    }
    // Taken before the links change, as the old path cannot be rebuilt later.
    const std::string from = overlay_path(o, index);
    o.nodes[parent].children.erase(name);
    o.nodes[new_parent].children[new_name] = index;
    o.nodes[index].parent = new_parent;
    touch(o, parent);
    touch(o, new_parent);
    note(o, "renamed: " + from + " to " + overlay_path(o, index));
    return 0;
}

int overlay_truncate(Overlay& o, size_t index, uint64_t size) {
    OverlayNode& n = o.nodes[index];
    if (n.directory)
        return EISDIR;
    if (size > kMostFileSize)
        return EFBIG;
    // Copies just the bytes that survive: cutting 5000 bytes to 100 copies 100. Growing them to
    // 8000 copies 5000, and ftruncate fills the rest with zeros.
    if (const int error = make_own(o, index, std::min(size, n.size)))
        return error;
    if (ftruncate(n.fd, static_cast<off_t>(size)) != 0)
        return errno == ENOSPC ? ENOSPC : EIO;
    n.size = size;
    touch(o, index);
    note(o, "truncated: " + overlay_path(o, index) + " to " + std::to_string(size) + " bytes");
    return 0;
}

int overlay_read(Overlay& o, size_t index, uint64_t offset, unsigned char* buffer, size_t size,
                 size_t* got) {
    int fd = -1;
    uint64_t file_size = 0;
    {
        // Held only to pick the source and the size; the reading itself runs without it, so slow
        // decoding does not hold up other calls.
        std::lock_guard<std::mutex> hold(o.lock);
        const OverlayNode& n = o.nodes[index];
        if (n.directory)
            return EISDIR;
        fd = n.own ? n.fd : -1;
        file_size = n.size;
    }
    *got = 0;
    if (offset >= file_size)
        return 0;
    // With 100 bytes in the file, a request for 50 at offset 90 becomes one for 10.
    size = static_cast<size_t>(std::min<uint64_t>(size, file_size - offset));
    if (fd < 0)
        return read_file(*o.read, index, offset, buffer, size, got);
    // Descriptors stay open until the mount ends, so this needs no lock.
    while (*got < size) {
        const ssize_t n = pread(fd, buffer + *got, size - *got, static_cast<off_t>(offset + *got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return EIO;
        if (n == 0)
            break;
        *got += static_cast<size_t>(n);
    }
    return 0;
}

int overlay_write(Overlay& o, size_t index, uint64_t offset, const char* data, size_t size) {
    // Held through the copy and the write, so two first writes to a file cannot both copy it.
    std::lock_guard<std::mutex> hold(o.lock);
    OverlayNode& n = o.nodes[index];
    if (n.directory)
        return EISDIR;
    // Subtracting keeps the test from overflowing, as offset + size could.
    if (offset > kMostFileSize || size > kMostFileSize - offset)
        return EFBIG;
    if (const int error = make_own(o, index, n.size))
        return error;
    for (size_t done = 0; done < size;) {
        const ssize_t w = pwrite(n.fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return errno == ENOSPC ? ENOSPC : EIO;
        done += static_cast<size_t>(w);
    }
    // Writing inside the file does not shrink it. With 100 bytes, writing 10 at 200 gives 210, and
    // the gap reads as zeros.
    n.size = std::max<uint64_t>(n.size, offset + size);
    // No note is needed here: make_own or overlay_make has already listed the file and marked the
    // overlay as changed.
    touch(o, index);
    return 0;
}

int overlay_sync(Overlay& o, size_t index) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(o.lock);
        fd = o.nodes[index].fd;
    }
    // A node without a descriptor has no bytes of its own to flush, so that is a success. The
    // flush runs outside the lock because it may take long.
    return fd < 0 || fsync(fd) == 0 ? 0 : EIO;
}

// Returns copies of the names, so the list stays usable when the directory changes afterwards.
std::vector<std::pair<std::string, size_t>> overlay_list(const Overlay& o, size_t index) {
    std::vector<std::pair<std::string, size_t>> names;
    for (const auto& [name, child] : o.nodes[index].children)
        names.emplace_back(name, child);
    return names;
}
