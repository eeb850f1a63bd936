#include "mount.h"

// libfuse 3.12 or later (Debian 12 has 3.14): the loop takes its own config.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fuse_lowlevel.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mount_index.h"
#include "mount_options.h"
#include "mount_read.h"
#include "mount_rw.h"
#include "mount_tree.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"

namespace {

struct Mounted {
    MountTree tree;
    ReadPath read;
    std::vector<ArchiveKey> keys;    // by archive
    std::vector<std::string> index;  // where each one's seek points are kept; empty: nowhere
    std::vector<std::string> paths;  // each one's absolute path: the mount leaves the directory
    MountOptions options;
    struct fuse_conn_info_opts* conn = nullptr;  // libfuse's connection options
    struct timespec time = {};
    unsigned uid = 0;
    unsigned gid = 0;
    bool damaged = false;  // damage named while the tree was made
};

Mounted& mounted(fuse_req_t req) {
    return *static_cast<Mounted*>(fuse_req_userdata(req));
}

// The node of inode `ino`, or null.
const MountNode* node_of(const Mounted& m, fuse_ino_t ino) {
    return ino >= 1 && ino <= m.tree.nodes.size() ? &m.tree.nodes[ino - 1] : nullptr;
}

void fill_stat(const Mounted& m, size_t index, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    const MountNode& n = m.tree.nodes[index];
    st->st_ino = index + 1;
    const unsigned taken = m.options.set_umask ? m.options.umask : 0;
    if (n.directory) {
        st->st_mode = S_IFDIR | (0555 & ~taken);
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | (0444 & ~taken);
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(n.file.size);
        st->st_blocks = static_cast<blkcnt_t>((uint64_t{n.file.size} + 511) / 512);
    }
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    st->st_mtim = st->st_ctim = st->st_atim = m.time;
}

// The read ahead asked of the kernel for the mount, in KiB: 512 KiB gave a
// long read as much as 1 MiB did, where each of the loop's threads holds a
// reply of up to the read ahead.
constexpr unsigned kReadAheadKib = 512;

void do_init(void* userdata, struct fuse_conn_info* conn) {
    Mounted& m = *static_cast<Mounted*>(userdata);
    if (m.conn)
        fuse_apply_conn_info_opts(m.conn, conn);
    // libfuse ends the session unless the connection's agrees with the
    // mount's.
    conn->max_read = m.options.max_read;
    // The kernel keeps the smaller of this and the read ahead that serve()
    // set before.
    conn->max_readahead = std::max(conn->max_readahead, kReadAheadKib << 10);
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const Mounted& m = mounted(req);
    const MountNode* dir = node_of(m, parent);
    if (!dir || !dir->directory) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    struct fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    const auto child = dir->children.find(name);
    if (child == dir->children.end()) {
        if (m.options.negative_timeout <= 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        e.entry_timeout = m.options.negative_timeout;  // inode 0: kept as missing
        fuse_reply_entry(req, &e);
        return;
    }
    e.ino = child->second + 1;
    e.attr_timeout = m.options.attr_timeout;
    e.entry_timeout = m.options.entry_timeout;
    fill_stat(m, child->second, &e.attr);
    fuse_reply_entry(req, &e);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
    const Mounted& m = mounted(req);
    if (!node_of(m, ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(m, ino - 1, &st);
    fuse_reply_attr(req, &st, m.options.attr_timeout);
}

void do_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    const MountNode* n = node_of(mounted(req), ino);
    if (!n || !n->directory) {
        fuse_reply_err(req, n ? ENOTDIR : ENOENT);
        return;
    }
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// Names from position `offset` on, as many as fit in `size` bytes; with
// `plus`, each with its attributes, so that a listing costs no look-up.
void list(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, bool plus) {
    const Mounted& m = mounted(req);
    const MountNode* n = node_of(m, ino);
    if (!n || !n->directory) {
        fuse_reply_err(req, n ? ENOTDIR : ENOENT);
        return;
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    // Positions: 0 ".", 1 "..", then the children.
    for (size_t at = static_cast<size_t>(offset); at < n->listed.size() + 2; ++at) {
        const char* name = at == 0 ? "." : at == 1 ? ".." : n->listing[at - 2]->c_str();
        const size_t index = at < 2 ? ino - 1 : n->listed[at - 2];
        size_t length;
        if (plus) {
            struct fuse_entry_param e;
            std::memset(&e, 0, sizeof e);
            fill_stat(m, index, &e.attr);
            if (at >= 2) {
                e.ino = index + 1;
                e.attr_timeout = m.options.attr_timeout;
                e.entry_timeout = m.options.entry_timeout;
            }
            length = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e,
                                            static_cast<off_t>(at + 1));
        } else {
            struct stat st;
            fill_stat(m, index, &st);
            length = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st,
                                       static_cast<off_t>(at + 1));
        }
        if (length > size - used)
            break;
        used += length;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
    list(req, ino, size, offset, false);
}

void do_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                    struct fuse_file_info*) {
    list(req, ino, size, offset, true);
}

void do_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    const Mounted& m = mounted(req);
    const MountNode* n = node_of(m, ino);
    if (!n) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (n->directory) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // Every file through the page cache, kept from open to open: the
    // archive never changes under the mount. Bytes that cannot be given
    // fail their whole read, so the kernel never takes a file as shorter.
    fi->noflush = 1;  // nothing to flush: no close waits for a reply
    if (m.options.direct_io)
        fi->direct_io = 1;
    else
        fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
    Mounted& m = mounted(req);
    const MountNode* n = node_of(m, ino);
    if (!n || n->directory) {
        fuse_reply_err(req, EIO);
        return;
    }
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    size_t got = 0;
    const int error =
        read_file(m.read, ino - 1, static_cast<uint64_t>(offset), buffer.data(), size, &got);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), got);
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    st.f_bsize = 4096;
    st.f_namemax = 255;
    st.f_files = mounted(req).tree.nodes.size();
    fuse_reply_statfs(req, &st);
}

// What libfuse says while the mount is set up, held to be told in one line
// of the program's own.
std::string fuse_said;

void hold_fuse_log(enum fuse_log_level, const char* format, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    fuse_said += text;
}

// The first line libfuse said, without its prefix.
std::string first_said() {
    std::string line = fuse_said.substr(0, fuse_said.find('\n'));
    if (line.compare(0, 6, "fuse: ") == 0)
        line.erase(0, 6);
    return line;
}

void tell_fuse_log(enum fuse_log_level, const char* format, va_list ap) {
    std::fputs("pre: ", stderr);
    std::vfprintf(stderr, format, ap);
}

// Refuses a mount point that is not an empty directory; `*absolute` is its
// path with every link and ".." resolved, so that it names the same place
// when the mount ends wherever the process then stands.
bool usable_mountpoint(const std::string& mountpoint, std::string* absolute) {
    auto refuse = [&](const char* why) {
        std::fprintf(stderr, "pre: %s: %s\n", mountpoint.c_str(), why);
        return false;
    };
    char resolved[PATH_MAX];
    struct stat st;
    if (!realpath(mountpoint.c_str(), resolved) || stat(resolved, &st) != 0)
        return refuse(std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return refuse("not a directory");
    DIR* dir = opendir(resolved);
    if (!dir)
        return refuse(std::strerror(errno));
    bool empty = true;
    while (const struct dirent* d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            empty = false;
    }
    closedir(dir);
    if (!empty)
        return refuse("not an empty directory");
    *absolute = resolved;
    return true;
}

// Opens the archives and builds their tree; false (told) when one cannot be
// used.
bool load(const std::vector<std::string>& names, bool recover, bool quiet, int jobs, Mounted* m) {
    for (size_t i = 0; i < names.size(); ++i) {
        quarnix::Status status = quarnix::Status::ok;
        errno = 0;  // what the calls before left is not the archive's reason
        std::unique_ptr<quarnix::Archive> archive = quarnix::Archive::open(names[i], &status);
        if (!archive) {
            const std::string system = quarnix::platform_error_text();
            std::fprintf(stderr, "pre: %s: %s\n", names[i].c_str(),
                         status == quarnix::Status::cannot_open && !system.empty()
                             ? system.c_str()
                             : quarnix::status_text(status));
            return false;
        }
        struct stat st;
        if (stat(names[i].c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec > m->time.tv_sec ||
             (st.st_mtim.tv_sec == m->time.tv_sec && st.st_mtim.tv_nsec > m->time.tv_nsec)))
            m->time = st.st_mtim;
        // A walk past damage tells a file of another kind once it has
        // looked through it.
        const quarnix::Status kind = recover ? quarnix::Status::ok : archive->probe();
        if (kind != quarnix::Status::ok) {
            std::fprintf(stderr, "pre: %s: %s\n", names[i].c_str(), quarnix::status_text(kind));
            return false;
        }
        const quarnix::Status added = add_to_tree(&m->tree, *archive, i, names[i], recover, quiet);
        if (added == quarnix::Status::not_an_archive)
            return false;
        m->damaged = m->damaged || added == quarnix::Status::damaged;
        // The cache is shared out among the archives.
        archive->set_cache_size(m->options.cache / names.size());
        archive->set_jobs(jobs);
        m->read.archives.push_back(std::move(archive));
        m->read.names.push_back(names[i]);
    }
    finish_tree(&m->tree);
    m->read.tree = &m->tree;
    start_checks(&m->read);
    for (size_t i = 0; i < names.size(); ++i) {
        m->keys.emplace_back();
        m->index.emplace_back();
        char absolute[PATH_MAX];
        m->paths.push_back(realpath(names[i].c_str(), absolute) ? absolute : "");
        if (!m->options.index || m->paths[i].empty() || !archive_key(m->paths[i], &m->keys[i]))
            continue;
        m->index[i] = index_path(m->keys[i]);
        if (!m->index[i].empty())
            load_index(m->index[i], m->keys[i], m->read.archives[i].get(), m->tree, i);
    }
    return true;
}

// Keeps each archive's seek points for the next mount, unless the archive
// changed meanwhile.
void save_indexes(const Mounted& m) {
    for (size_t i = 0; i < m.index.size(); ++i) {
        ArchiveKey now;
        if (m.index[i].empty() || !archive_key(m.paths[i], &now) ||
            now.device != m.keys[i].device || now.inode != m.keys[i].inode ||
            now.size != m.keys[i].size || now.mtime_sec != m.keys[i].mtime_sec ||
            now.mtime_nsec != m.keys[i].mtime_nsec || now.head_crc != m.keys[i].head_crc)
            continue;
        std::string error;
        if (!save_index(m.index[i], m.keys[i], *m.read.archives[i], m.tree, i, &error))
            std::fprintf(stderr, "pre: %s: the seek points cannot be kept: %s\n",
                         m.index[i].c_str(), error.c_str());
    }
}

// Serves the mount of `session` at `mountpoint` until it ends; the exit status.
int serve(struct fuse_session* session, const std::string& mountpoint, const Mounted& m,
          bool foreground) {
    fuse_said.clear();
    fuse_set_log_func(hold_fuse_log);
    if (fuse_session_mount(session, mountpoint.c_str()) != 0) {
        const std::string said = first_said();
        std::fprintf(stderr, "pre: %s: cannot mount there%s%s\n", mountpoint.c_str(),
                     said.empty() ? "" : ": ", said.c_str());
        return 2;
    }
    fuse_set_log_func(tell_fuse_log);
    // The kernel's 128 KiB read ahead keeps one or two reads of a file in
    // flight, so a long read waits out each reply in turn; a wider one keeps
    // the loop's threads answering side by side. Only where the process may
    // set it; else the kernel's stays.
    quarnix::platform_raise_read_ahead(mountpoint, kReadAheadKib);
    int result = 2;
    // Without -f, the program returns (in the parent) once the mount is up,
    // and serves it in the background.
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    if (config) {
        fuse_loop_cfg_set_clone_fd(config, m.options.clone_fd ? 1 : 0);
        if (m.options.max_idle_threads >= 0)
            fuse_loop_cfg_set_idle_threads(config,
                                           static_cast<unsigned>(m.options.max_idle_threads));
        if (m.options.max_threads > 0)
            fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(m.options.max_threads));
        // The loop ends with the number of the signal that ended it, which
        // is a clean end too.
        if (fuse_daemonize(foreground ? 1 : 0) == 0)
            result = fuse_session_loop_mt(session, config) >= 0 ? 0 : 2;
        fuse_loop_cfg_destroy(config);
    }
    fuse_session_unmount(session);
    return result;
}

}  // namespace

int mount_archives(const std::vector<std::string>& names, const std::string& mountpoint,
                   bool foreground, const std::string& options, bool recover, bool quiet,
                   int jobs) {
#ifdef __GLIBC__
    // libfuse's threads would each take a heap of their own for segments
    // that another thread frees: two heaps keep the memory to the cache.
    mallopt(M_ARENA_MAX, 2);
#endif
    Mounted m;
    std::string error;
    if (!parse_mount_options(options, &m.options, &error)) {
        std::fprintf(stderr, "pre: %s\n", error.c_str());
        return 2;
    }
    if (m.options.rw && names.size() != 1) {
        std::fprintf(stderr, "pre: -o rw: a mount of several archives is read-only\n");
        return 2;
    }
    m.uid = m.options.set_uid ? m.options.uid : getuid();
    m.gid = m.options.set_gid ? m.options.gid : getgid();
    std::string absolute;
    RwMount rw;
    // A writable mount holds the archive's lock from before it reads it.
    if (!usable_mountpoint(mountpoint, &absolute) ||
        (m.options.rw && !lock_rw(&rw, names.front())) || !load(names, recover, quiet, jobs, &m))
        return 2;
    if (m.options.rw) {
        if (!start_rw(&rw, names.front(), &m.tree, &m.read, &m.options, m.uid, m.gid))
            return 2;
    } else {
        for (const std::string& name : names)
            look_for_left_changes(name);  // told; reading goes on
    }

    struct fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = do_init;
    ops.lookup = do_lookup;
    ops.getattr = do_getattr;
    ops.opendir = do_opendir;
    ops.readdir = do_readdir;
    ops.readdirplus = do_readdirplus;
    ops.open = do_open;
    ops.read = do_read;
    ops.statfs = do_statfs;
    void* userdata = &m;
    if (m.options.rw) {
        rw_operations(&ops);
        userdata = &rw;
    }
    std::string shown_name = names.front();
    for (char& c : shown_name) {
        if (c == ',' || c == '\\')
            c = '_';  // they would split or escape the options
    }
    std::string mount_options = std::string(m.options.rw ? "" : "ro,") +
                                "default_permissions,fsname=pre:" + shown_name + ",subtype=pre";
    if (!m.options.fuse.empty())
        mount_options += "," + m.options.fuse;
    std::vector<std::string> words = {"pre", "-o", mount_options};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_said.clear();
    fuse_set_log_func(hold_fuse_log);
    m.conn = fuse_parse_conn_info_opts(&args);
    rw.conn = m.conn;
    struct fuse_session* session =
        m.conn ? fuse_session_new(&args, &ops, sizeof ops, userdata) : nullptr;
    fuse_opt_free_args(&args);
    fuse_set_log_func(tell_fuse_log);
    int result = 2;
    if (!session) {
        const std::string said = first_said();
        std::fprintf(stderr, "pre: -o %s: %s\n", options.c_str(),
                     said.empty() ? "the mount options are not valid" : said.c_str());
    } else {
        if (fuse_set_signal_handlers(session) == 0) {
            result = serve(session, absolute, m, foreground);
            fuse_remove_signal_handlers(session);
            if (result == 0)
                save_indexes(m);
            // Damage named while the tree was made is the run's, as in list.
            if (result == 0 && m.damaged)
                result = 2;
        }
        fuse_session_destroy(session);
    }
    if (m.options.rw && !finish_rw(&rw))
        result = 2;
    std::free(m.conn);
    return result;
}
