// The changes of a writable mount (-o rw), held apart from the archive until
// it is unmounted: the tree as the mount shows it now, and the bytes of every
// file written, in a private folder beside the archive, with a list of the
// changes ("changes", a line each) for a person to read when a mount ended
// before it could commit them. The archive itself
// is never written here; mount_commit applies the changes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mount_read.h"
#include "mount_tree.h"

// One name of the changed tree. Node `i` for `i` below Overlay::base_count
// is node `i` of the archive's tree; the others were made in the mount.
struct OverlayNode {
    bool directory = true;
    bool removed = false;  // unlinked, or replaced by a rename
    size_t parent = 0;
    std::map<std::string, size_t> children;
    bool own = false;  // its bytes are in the folder's file (written, truncated, or new)
    int fd = -1;       // that file, once made
    uint64_t size = 0;
    struct timespec time = {};
};

struct Overlay {
    std::string archive;       // as named on the command line
    std::string archive_path;  // absolute, for the commit
    std::string folder;        // where the changes are held
    int lock_fd = -1;          // held while the mount runs
    int journal_fd = -1;       // the list of changes, once there is one
    bool changed = false;
    size_t base_count = 0;
    std::vector<OverlayNode> nodes;
    const MountTree* base = nullptr;
    ReadPath* read = nullptr;  // the archive's bytes, for files not yet written
    std::mutex lock;
    ~Overlay();
};

// Looks beside `archive` for the folders of writable mounts that ended
// before saving their changes, and tells each in one line on stderr.
// Returns false (told) when a writable mount of the archive is running now.
bool look_for_left_changes(const std::string& archive);

// Readies `*o` over `*base` (whose file bytes `*read` gives) for the
// archive `archive`: makes its private folder beside the archive and holds
// its lock. Returns false with `*error` (one phrase) when it cannot be made.
bool open_overlay(Overlay* o, const std::string& archive, const MountTree* base, ReadPath* read,
                  std::string* error);

// Closes the folder's files and, unless `keep`, removes the folder.
void close_overlay(Overlay* o, bool keep);

// The path of node `index` below the mount point, "/" between components.
std::string overlay_path(const Overlay& o, size_t index);

// The child `name` of directory node `parent`: 0 with `*index`, or ENOENT,
// ENOTDIR. Called with o.lock held, as are all below except the I/O.
int overlay_find(const Overlay& o, size_t parent, const std::string& name, size_t* index);

// Makes a file or a directory `name` in directory node `parent`: 0 with
// `*index`, or EEXIST, ENOTDIR, ENAMETOOLONG, EIO (its file cannot be made).
int overlay_make(Overlay& o, size_t parent, const std::string& name, bool directory, size_t* index);

// Removes `name` from `parent`: a file unless `directory`, else an empty
// directory. 0, or ENOENT, EISDIR, ENOTDIR, ENOTEMPTY.
int overlay_remove(Overlay& o, size_t parent, const std::string& name, bool directory);

// Moves `name` of `parent` to `new_name` of `new_parent`, replacing what
// stands there as rename(2) does (unless `no_replace`: EEXIST). 0, or
// ENOENT, ENOTDIR, EISDIR, ENOTEMPTY, EINVAL (into itself).
int overlay_rename(Overlay& o, size_t parent, const std::string& name, size_t new_parent,
                   const std::string& new_name, bool no_replace);

// Sets file node `index` to `size` bytes: 0, or EIO, EFBIG (past 4 GiB - 1).
int overlay_truncate(Overlay& o, size_t index, uint64_t size);

// Reads up to `size` bytes of file node `index` from `offset`; `*got` the
// count. Takes o.lock itself. 0, or EIO.
int overlay_read(Overlay& o, size_t index, uint64_t offset, unsigned char* buffer, size_t size,
                 size_t* got);

// Writes `size` bytes at `offset` into file node `index`. Takes o.lock
// itself. 0, or EIO, EFBIG, ENOSPC.
int overlay_write(Overlay& o, size_t index, uint64_t offset, const char* data, size_t size);

// Makes file node `index`'s written bytes durable. Takes o.lock itself. 0 or EIO.
int overlay_sync(Overlay& o, size_t index);

// The names of directory node `index` with their nodes, in order.
std::vector<std::pair<std::string, size_t>> overlay_list(const Overlay& o, size_t index);
