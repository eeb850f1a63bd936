#include "mount.h"

// libfuse 3.12 or later (Debian 12 has 3.14): the loop takes its own config.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarnix/quarnix.h"

namespace {

// One name of the tree: a directory, or a file with its entry. A node's
// inode number is its index plus 1, the root's FUSE_ROOT_ID.
struct Node {
    bool directory = true;
    quarnix::Entry entry;
    std::map<std::string, size_t> children;   // name to node
    std::vector<const std::string*> listing;  // the names, in order, once built
    std::vector<size_t> listed;               // their nodes
};

struct Mounted {
    std::unique_ptr<quarnix::Archive> archive;
    std::vector<Node> nodes;  // nodes[0] is the root
    struct timespec time = {};
};

// The archive never changes under the mount: the kernel may keep what it
// learns of names, attributes and contents for as long as it likes.
constexpr double kForever = 86400;

Mounted& mounted(fuse_req_t req) {
    return *static_cast<Mounted*>(fuse_req_userdata(req));
}

// The node of inode `ino`, or null.
const Node* node_of(const Mounted& m, fuse_ino_t ino) {
    return ino >= 1 && ino <= m.nodes.size() ? &m.nodes[ino - 1] : nullptr;
}

void fill_stat(const Mounted& m, size_t index, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    const Node& n = m.nodes[index];
    st->st_ino = index + 1;
    if (n.directory) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(n.entry.size);
        st->st_blocks = static_cast<blkcnt_t>((n.entry.size + 511) / 512);
    }
    st->st_mtim = st->st_ctim = st->st_atim = m.time;
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const Mounted& m = mounted(req);
    const Node* dir = node_of(m, parent);
    if (!dir || !dir->directory) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const auto child = dir->children.find(name);
    if (child == dir->children.end()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = child->second + 1;
    e.attr_timeout = kForever;
    e.entry_timeout = kForever;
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
    fuse_reply_attr(req, &st, kForever);
}

void do_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    const Node* n = node_of(mounted(req), ino);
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
    const Node* n = node_of(m, ino);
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
                e.attr_timeout = kForever;
                e.entry_timeout = kForever;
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
    const Node* n = node_of(mounted(req), ino);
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
    // A compressed entry's stream may end before its size: its reads go
    // straight to read_at, so that the bytes past the damage give EIO rather
    // than a file the kernel cuts short. Stored entries keep the page cache.
    fi->noflush = 1;  // nothing to flush: no close waits for a reply
    if (n->entry.compressed_size != 0)
        fi->direct_io = 1;
    else
        fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
    const Mounted& m = mounted(req);
    const Node* n = node_of(m, ino);
    if (!n || n->directory) {
        fuse_reply_err(req, EIO);
        return;
    }
    thread_local std::vector<char> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    size_t got = 0;
    const quarnix::Status status =
        m.archive->read_at(n->entry, static_cast<uint64_t>(offset), buffer.data(), size, &got);
    // Past damage, what the stream gave and then EIO.
    if (status == quarnix::Status::ok || (status == quarnix::Status::stream_short && got > 0))
        fuse_reply_buf(req, buffer.data(), got);
    else
        fuse_reply_err(req, EIO);
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    st.f_bsize = 4096;
    st.f_namemax = 255;
    st.f_files = mounted(req).nodes.size();
    fuse_reply_statfs(req, &st);
}

// Builds the tree of `archive` as extraction would make it: components split
// at either separator, a later entry of a path in place of an earlier one,
// and what extraction would refuse left out and named.
bool build_tree(const std::string& name, Mounted* m, bool quiet) {
    m->nodes.assign(1, Node());
    uint64_t ended_at = 0;
    const quarnix::Status status = m->archive->for_each_entry(
        [&](const quarnix::Entry& e) {
            auto refuse = [&](const char* why) {
                if (!quiet)
                    std::fprintf(stderr, "pre: %s: %s: %s, left out\n", name.c_str(),
                                 e.path.c_str(), why);
                return true;
            };
            if (e.path_length > quarnix::kMostHeldPath)
                return refuse("a path too long to hold");
            if (!quarnix::check_path(e.path.c_str()))
                return refuse("unsafe path");
            std::vector<std::string> parts;
            size_t at = 0;
            while (at <= e.path.size()) {
                size_t end = e.path.find_first_of("/\\", at);
                if (end == std::string::npos)
                    end = e.path.size();
                std::string part = e.path.substr(at, end - at);
                if (!part.empty() && part != ".")
                    parts.push_back(std::move(part));
                at = end + 1;
            }
            const bool names_file =
                !e.path.empty() && e.path.back() != '/' && e.path.back() != '\\';
            if (parts.empty() || !names_file)
                return refuse("no file name");
            size_t node = 0;
            for (size_t i = 0; i + 1 < parts.size(); ++i) {
                const auto child = m->nodes[node].children.find(parts[i]);
                if (child == m->nodes[node].children.end()) {
                    m->nodes.push_back(Node());
                    const size_t made = m->nodes.size() - 1;
                    m->nodes[node].children[parts[i]] = made;
                    node = made;
                } else if (!m->nodes[child->second].directory) {
                    return refuse("a file stands where a directory is needed");
                } else {
                    node = child->second;
                }
            }
            const auto child = m->nodes[node].children.find(parts.back());
            if (child != m->nodes[node].children.end()) {
                Node& existing = m->nodes[child->second];
                if (existing.directory)
                    return refuse("a directory stands at its name");
                existing.entry = e;
                return true;
            }
            Node file;
            file.directory = false;
            file.entry = e;
            m->nodes.push_back(std::move(file));
            m->nodes[node].children[parts.back()] = m->nodes.size() - 1;
            return true;
        },
        &ended_at);
    if (status != quarnix::Status::ok) {
        std::fprintf(stderr,
                     "pre: %s: %s (the entry at offset %llu); the entries before it are "
                     "mounted\n",
                     name.c_str(), quarnix::status_text(status),
                     static_cast<unsigned long long>(ended_at));
    }
    return true;
}

}  // namespace

int mount_archive(const std::string& name, const std::string& mountpoint, bool foreground,
                  const std::string& options, bool quiet) {
#ifdef __GLIBC__
    // libfuse's threads would each take a heap of their own for segments
    // that another thread frees: two heaps keep the memory to the cache.
    mallopt(M_ARENA_MAX, 2);
#endif
    Mounted m;
    quarnix::Status status = quarnix::Status::ok;
    m.archive = quarnix::Archive::open(name, &status);
    if (!m.archive) {
        std::fprintf(stderr, "pre: %s: %s\n", name.c_str(), quarnix::status_text(status));
        return 2;
    }
    struct stat st;
    if (stat(name.c_str(), &st) == 0)
        m.time = st.st_mtim;
    build_tree(name, &m, quiet);
    for (Node& n : m.nodes) {
        for (const auto& [child_name, child] : n.children) {
            n.listing.push_back(&child_name);
            n.listed.push_back(child);
        }
    }

    struct fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.lookup = do_lookup;
    ops.getattr = do_getattr;
    ops.opendir = do_opendir;
    ops.readdir = do_readdir;
    ops.readdirplus = do_readdirplus;
    ops.open = do_open;
    ops.read = do_read;
    ops.statfs = do_statfs;
    std::string shown_name = name;
    for (char& c : shown_name) {
        if (c == ',' || c == '\\')
            c = '_';  // they would split or escape the options
    }
    std::string mount_options = "ro,default_permissions,fsname=pre:" + shown_name + ",subtype=pre";
    if (!options.empty())
        mount_options += "," + options;
    std::vector<std::string> words = {"pre", "-o", mount_options};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    struct fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &m);
    fuse_opt_free_args(&args);
    if (!session) {
        std::fprintf(stderr, "pre: %s: the mount options are not valid\n", mountpoint.c_str());
        return 2;
    }
    int result = 2;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, mountpoint.c_str()) == 0) {
            // Without -f, the program returns (in the parent) once the mount
            // is up, and serves it in the background.
            struct fuse_loop_config* config = fuse_loop_cfg_create();
            if (config && fuse_daemonize(foreground ? 1 : 0) == 0)
                result = fuse_session_loop_mt(session, config) == 0 ? 0 : 2;
            if (config)
                fuse_loop_cfg_destroy(config);
            fuse_session_unmount(session);
        } else {
            std::fprintf(stderr, "pre: %s: cannot mount there\n", mountpoint.c_str());
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    return result;
}
