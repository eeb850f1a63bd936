/*
 * Answers the kernel's requests on a writable mount by turning them into calls on the overlay tree
 * and sending back the errno or the data those return. An inode number is a node's index plus one,
 * so handlers subtract one before they touch the overlay. Handlers that look at nodes themselves
 * hold the overlay's lock until they have replied; read, write and fsync go straight to overlay
 * functions that take it. Around the session the order is lock_rw, start_rw, serving with the
 * table from rw_operations, then finish_rw, which destroy calls.
 */
#include "mount_rw.h"

// libfuse 3.12 or later, as the read-only mount.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "mount_commit.h"

namespace {

RwMount& rw_of(fuse_req_t req) {
    return *static_cast<RwMount*>(fuse_req_userdata(req));
}

// Inode 1 is FUSE's root and stands for node 0; 0 is no inode. With 3 nodes, 1 to 3 pass and 4
// does not. Only the range is tested, not `removed`, so a file unlinked while open can still be
// asked about. The kernel keeps these numbers, so a node must keep its index for as long as the
// mount runs. Call with the lock held, as the vector grows when names are made.
bool valid(const Overlay& o, fuse_ino_t ino) {
    return ino >= 1 && ino <= o.nodes.size();
}

// Needs the lock and an index in range. Modes are made up here, not stored: with a umask of 027 a
// directory shows 0750 and a file 0640.
void fill_stat(const RwMount& rw, size_t index, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    const OverlayNode& n = rw.overlay.nodes[index];
    const unsigned taken = rw.options->set_umask ? rw.options->umask : 0;
    st->st_ino = index + 1;
    if (n.directory) {
        st->st_mode = S_IFDIR | (0755 & ~taken);
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | (0644 & ~taken);
        // A file unlinked while still open shows no links, as on other file systems.
        st->st_nlink = n.removed ? 0 : 1;
        st->st_size = static_cast<off_t>(n.size);
        // Counted in units of 512 bytes, rounded up: 513 bytes give 2 blocks, 0 bytes give 0.
        st->st_blocks = static_cast<blkcnt_t>((n.size + 511) / 512);
    }
    st->st_uid = rw.uid;
    st->st_gid = rw.gid;
    // A node keeps a single time, so all three show it.
    st->st_mtim = st->st_ctim = st->st_atim = n.time;
}

// What a lookup or a create tells the kernel of node `index`.
struct fuse_entry_param entry_param(const RwMount& rw, size_t index) {
    struct fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = index + 1;
    e.attr_timeout = rw.options->attr_timeout;
    e.entry_timeout = rw.options->entry_timeout;
    fill_stat(rw, index, &e.attr);
    return e;
}

void reply_entry(fuse_req_t req, const RwMount& rw, size_t index) {
    const struct fuse_entry_param e = entry_param(rw, index);
    fuse_reply_entry(req, &e);
}

void do_init(void* userdata, struct fuse_conn_info* conn) {
    RwMount& rw = *static_cast<RwMount*>(userdata);
    if (rw.conn)
        fuse_apply_conn_info_opts(rw.conn, conn);
}

// The result has nowhere to go from here; finish_rw remembers it, and a later call returns it.
void do_destroy(void* userdata) {
    finish_rw(static_cast<RwMount*>(userdata));
}

// A missing name is answered as an error, not as an entry with inode 0, so the kernel gets no
// timeout for which to remember that it is missing.
void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RwMount& rw = rw_of(req);
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    size_t index = 0;
    const int error =
        valid(rw.overlay, parent) ? overlay_find(rw.overlay, parent - 1, name, &index) : ENOENT;
    if (error != 0)
        fuse_reply_err(req, error);
    else
        reply_entry(req, rw, index);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
    RwMount& rw = rw_of(req);
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    if (!valid(rw.overlay, ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(rw, ino - 1, &st);
    fuse_reply_attr(req, &st, rw.options->attr_timeout);
}

// Acts on the size and the modification time only; a request for other attributes still succeeds,
// and the reply shows what fill_stat gives. The size goes first, so when truncating fails the time
// is left as it was, and when both are asked for, the time asked for is the one that stays.
void do_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                struct fuse_file_info*) {
    RwMount& rw = rw_of(req);
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    if (!valid(rw.overlay, ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // Good only while the lock is held: a node made by another request can move the vector's
    // elements.
    OverlayNode& n = rw.overlay.nodes[ino - 1];
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (const int error = overlay_truncate(rw.overlay, ino - 1, uint64_t(attr->st_size))) {
            fuse_reply_err(req, error);
            return;
        }
    }
    // The archive holds no owners, modes or times: those are taken for the
    // mount's life only, and a time only as the modification time.
    if (to_set & FUSE_SET_ATTR_MTIME_NOW)
        clock_gettime(CLOCK_REALTIME, &n.time);
    else if (to_set & FUSE_SET_ATTR_MTIME)
        n.time = attr->st_mtim;
    struct stat st;
    fill_stat(rw, ino - 1, &st);
    fuse_reply_attr(req, &st, rw.options->attr_timeout);
}

// Makes `name` in `parent` and answers with its entry, or with `*fi` opened.
void make(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory,
          struct fuse_file_info* fi) {
    RwMount& rw = rw_of(req);
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    size_t index = 0;
    const int error = valid(rw.overlay, parent)
                          ? overlay_make(rw.overlay, parent - 1, name, directory, &index)
                          : ENOENT;
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // Only create passes `fi`; mknod and mkdir open nothing and want the entry alone.
    if (!fi) {
        reply_entry(req, rw, index);
        return;
    }
    const struct fuse_entry_param e = entry_param(rw, index);
    // Unlike do_open, this does not set keep_cache: a file just made has no cached pages to keep.
    if (rw.options->direct_io)
        fi->direct_io = 1;
    fuse_reply_create(req, &e, fi);
}

void do_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
               struct fuse_file_info* fi) {
    make(req, parent, name, false, fi);
}

void do_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);  // an archive holds files and directories only
        return;
    }
    make(req, parent, name, false, nullptr);
}

void do_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    make(req, parent, name, true, nullptr);
}

void remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    RwMount& rw = rw_of(req);
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    // fuse_reply_err with 0 is the reply for success, so the overlay's result can be passed on as
    // it is.
    fuse_reply_err(req, valid(rw.overlay, parent)
                            ? overlay_remove(rw.overlay, parent - 1, name, directory)
                            : ENOENT);
}

void do_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove(req, parent, name, false);
}

void do_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove(req, parent, name, true);
}

void do_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags) {
    RwMount& rw = rw_of(req);
    // RENAME_NOREPLACE alone leaves no bits here and goes on; any other flag, alone or with it, is
    // refused before the tree is touched.
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) {
        fuse_reply_err(req, EINVAL);  // an exchange: nothing here makes one
        return;
    }
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    if (!valid(rw.overlay, parent) || !valid(rw.overlay, new_parent)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_err(req, overlay_rename(rw.overlay, parent - 1, name, new_parent - 1, new_name,
                                       (flags & RENAME_NOREPLACE) != 0));
}

void do_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    RwMount& rw = rw_of(req);
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    if (!valid(rw.overlay, ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (rw.overlay.nodes[ino - 1].directory) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // When the kernel hands O_TRUNC to open, it sends no separate setattr for the size, so the
    // file must be emptied here. An open for reading only never truncates.
    if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY) {
        if (const int error = overlay_truncate(rw.overlay, ino - 1, 0)) {
            fuse_reply_err(req, error);
            return;
        }
    }
    // Every change to a file passes through the kernel, so what it caches
    // stays true from open to open.
    if (rw.options->direct_io)
        fi->direct_io = 1;
    else
        fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// Does not take the lock: overlay_read does, and std::mutex cannot be taken twice by one thread.
// The buffer belongs to the thread and only grows, so it may hold bytes of earlier reads; replying
// with `got` bytes, not `size`, keeps those from being sent.
void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
    RwMount& rw = rw_of(req);
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    size_t got = 0;
    const int error =
        overlay_read(rw.overlay, ino - 1, static_cast<uint64_t>(offset), buffer.data(), size, &got);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), got);
}

// Answers with the full size or an error, never a partial count, as overlay_write reports no count
// of its own.
void do_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
              struct fuse_file_info*) {
    const int error =
        overlay_write(rw_of(req).overlay, ino - 1, static_cast<uint64_t>(offset), data, size);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_write(req, size);
}

// Sent at each close of a descriptor. Writes have already gone to the overlay by then, so nothing
// waits here.
void do_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) {
    fuse_reply_err(req, 0);
}

// do_open and make keep nothing in `fi->fh`, so there is nothing to free; a written file's
// descriptor belongs to its node, not to the open.
void do_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) {
    fuse_reply_err(req, 0);
}

// Makes the bytes in the overlay's folder durable, not the archive, which takes them only at the
// commit. The datasync flag makes no difference.
void do_fsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info*) {
    fuse_reply_err(req, overlay_sync(rw_of(req).overlay, ino - 1));
}

using Listing = std::vector<std::pair<std::string, size_t>>;

// A directory is listed as it was when opened, so that removing names while
// listing skips none.
void do_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    RwMount& rw = rw_of(req);
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    if (!valid(rw.overlay, ino) || !rw.overlay.nodes[ino - 1].directory) {
        fuse_reply_err(req, valid(rw.overlay, ino) ? ENOTDIR : ENOENT);
        return;
    }
    // Owned by the open directory: `fi->fh` carries it to do_readdir, and do_releasedir deletes
    // it.
    Listing* listing = new (std::nothrow) Listing;
    if (!listing) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    listing->emplace_back(".", ino - 1);
    listing->emplace_back("..", rw.overlay.nodes[ino - 1].parent);
    for (auto& named : overlay_list(rw.overlay, ino - 1))
        listing->push_back(std::move(named));
    fi->fh = reinterpret_cast<uint64_t>(listing);
    fuse_reply_open(req, fi);
}

// The offset is an index into the listing, and each entry carries the index after its own. If 3 of
// 5 entries fit, the third carries 3 and the next call starts at index 3. At offset 5 the loop
// does not run, and the empty reply tells the kernel the directory has ended.
void do_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* fi) {
    RwMount& rw = rw_of(req);
    const Listing& listing = *reinterpret_cast<const Listing*>(fi->fh);
    std::vector<char> buffer(size);
    size_t used = 0;
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    for (size_t at = static_cast<size_t>(offset); at < listing.size(); ++at) {
        struct stat st;
        // Names are those of the opendir, but attributes are the node's present ones, hence the
        // lock.
        fill_stat(rw, listing[at].second, &st);
        const size_t length =
            fuse_add_direntry(req, buffer.data() + used, size - used, listing[at].first.c_str(),
                              &st, static_cast<off_t>(at + 1));
        // fuse_add_direntry returns the length an entry needs even when it does not fit, and then
        // writes nothing. `used` must not count such an entry; it comes first in the next call.
        if (length > size - used)
            break;
        used += length;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void do_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
    RwMount& rw = rw_of(req);
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    st.f_bsize = 4096;
    st.f_namemax = 255;
    std::lock_guard<std::mutex> hold(rw.overlay.lock);
    // The size of the whole vector, so nodes marked removed are counted too.
    st.f_files = rw.overlay.nodes.size();
    fuse_reply_statfs(req, &st);
}

}  // namespace

// Tries twice. The first open does not wait; if the archive is locked, look_for_left_changes tells
// whether a writable mount holds it. If so, that has been told and this fails; if not, the holder
// is some other change, and the second open waits for it. Any other failure of the first open
// skips the second and goes straight to the message.
bool lock_rw(RwMount* rw, const std::string& archive) {
    quarnix::EditOptions options;
    options.on_wait = [archive] {
        std::fprintf(stderr, "pre: %s: waiting for another change of this archive to end\n",
                     archive.c_str());
    };
    quarnix::Status status = quarnix::Status::ok;
    std::string reason;
    // Absolute: a mount in the background leaves the working directory.
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(archive, error);
    const std::string opened = error ? archive : path.string();
    // Another writable mount would hold it for as long as it runs: that is
    // told at once rather than waited for.
    options.no_wait = true;
    rw->editor = quarnix::Editor::open(opened, options, &status, &reason);
    if (!rw->editor && status == quarnix::Status::locked) {
        if (!look_for_left_changes(archive))
            return false;
        options.no_wait = false;
        rw->editor = quarnix::Editor::open(opened, options, &status, &reason);
    }
    if (!rw->editor) {
        // The editor's own reason is used only for cannot_open; other failures get the status's
        // standard text.
        std::fprintf(stderr, "pre: %s: %s\n", archive.c_str(),
                     status == quarnix::Status::cannot_open && !reason.empty()
                         ? reason.c_str()
                         : quarnix::status_text(status));
        return false;
    }
    return true;
}

// Keeps the pointers it is given, so `options`, `tree` and `read` must outlive the mount. `uid`
// and `gid` become the owner of every node shown.
bool start_rw(RwMount* rw, const std::string& archive, const MountTree* tree, ReadPath* read,
              const MountOptions* options, unsigned uid, unsigned gid) {
    rw->options = options;
    rw->uid = uid;
    rw->gid = gid;
    // Needed although lock_rw may have looked already: it does so only when it finds the archive
    // locked.
    if (!look_for_left_changes(archive))
        return false;
    std::string error;
    if (!open_overlay(&rw->overlay, archive, tree, read, &error)) {
        std::fprintf(stderr, "pre: %s: %s\n", archive.c_str(), error.c_str());
        return false;
    }
    return true;
}

void rw_operations(struct fuse_lowlevel_ops* ops) {
    // Operations not set below stay null, and libfuse answers those itself.
    std::memset(ops, 0, sizeof *ops);
    ops->init = do_init;
    ops->destroy = do_destroy;
    ops->lookup = do_lookup;
    ops->getattr = do_getattr;
    ops->setattr = do_setattr;
    ops->mknod = do_mknod;
    ops->mkdir = do_mkdir;
    ops->unlink = do_unlink;
    ops->rmdir = do_rmdir;
    ops->rename = do_rename;
    ops->open = do_open;
    ops->read = do_read;
    ops->write = do_write;
    ops->flush = do_flush;
    ops->release = do_release;
    ops->fsync = do_fsync;
    ops->opendir = do_opendir;
    ops->readdir = do_readdir;
    ops->releasedir = do_releasedir;
    ops->statfs = do_statfs;
    ops->create = do_create;
}

bool finish_rw(RwMount* rw) {
    if (rw->finished)
        return rw->saved;
    // Set before the work, so that a second call, as when destroy has already run, does not commit
    // again.
    rw->finished = true;
    // Without a folder no overlay was opened, so there is nothing to commit and only the archive's
    // lock to let go.
    if (rw->overlay.folder.empty()) {
        rw->editor.reset();
        return true;
    }
    // A signal now would leave the editor's temporary file: it waits, and
    // is let go with the process, which ends once the commit does.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    std::string error;
    // The order matters: the commit needs the editor with its lock and the overlay's files still
    // open, and the message needs the folder's name, so close_overlay comes last. It gets `keep`
    // as the opposite of `saved`: a failed commit leaves the folder in place as the only copy of
    // the changes.
    rw->saved = commit_overlay(rw->overlay, rw->editor.get(), &error);
    rw->editor.reset();
    if (!rw->saved)
        std::fprintf(stderr, "pre: %s: changes not saved: %s; they are kept in %s\n",
                     rw->overlay.archive.c_str(), error.c_str(), rw->overlay.folder.c_str());
    close_overlay(&rw->overlay, !rw->saved);
    return rw->saved;
}
