#include "mount.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarnix/quarnix.h"

namespace {

// One name of the tree: a directory, or a file with its entry.
struct Node {
    bool directory = true;
    quarnix::Entry entry;
    std::map<std::string, size_t> children;  // name to node
};

struct Mounted {
    std::unique_ptr<quarnix::Archive> archive;
    std::vector<Node> nodes;  // nodes[0] is the root
    struct timespec time = {};
};

Mounted* mounted() {
    return static_cast<Mounted*>(fuse_get_context()->private_data);
}

// The node at `path` ("/a/b"), or -1.
long find(const Mounted& m, const char* path) {
    size_t node = 0;
    const char* p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        const char* end = std::strchr(p, '/');
        const std::string name = end ? std::string(p, end) : std::string(p);
        const Node& at = m.nodes[node];
        const auto child = at.children.find(name);
        if (!at.directory || child == at.children.end())
            return -1;
        node = child->second;
        p = end ? end : p + name.size();
    }
    return static_cast<long>(node);
}

int do_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    const Mounted& m = *mounted();
    const long node = find(m, path);
    if (node < 0)
        return -ENOENT;
    std::memset(st, 0, sizeof *st);
    const Node& n = m.nodes[static_cast<size_t>(node)];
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
    return 0;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
    const Mounted& m = *mounted();
    const long node = find(m, path);
    if (node < 0)
        return -ENOENT;
    const Node& n = m.nodes[static_cast<size_t>(node)];
    if (!n.directory)
        return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, child] : n.children)
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int do_open(const char* path, struct fuse_file_info* fi) {
    const Mounted& m = *mounted();
    const long node = find(m, path);
    if (node < 0)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    if (m.nodes[static_cast<size_t>(node)].directory)
        return -EISDIR;
    fi->fh = static_cast<uint64_t>(node);
    // A compressed entry's stream may end before its size: its reads go
    // straight to read_at, so that the bytes past the damage give EIO rather
    // than a file the kernel cuts short. Stored entries keep the page cache.
    if (m.nodes[static_cast<size_t>(node)].entry.compressed_size != 0)
        fi->direct_io = 1;
    else
        fi->keep_cache = 1;
    return 0;
}

int do_read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    const Mounted& m = *mounted();
    const Node& n = m.nodes[fi->fh];
    size_t got = 0;
    const quarnix::Status status =
        m.archive->read_at(n.entry, static_cast<uint64_t>(offset), buffer, size, &got);
    // Past damage, what the stream gave and then EIO.
    if (status == quarnix::Status::ok || (status == quarnix::Status::stream_short && got > 0))
        return static_cast<int>(got);
    return -EIO;
}

int do_write(const char*, const char*, size_t, off_t, struct fuse_file_info*) {
    return -EROFS;
}

int do_statfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = 4096;
    st->f_namemax = 255;
    st->f_files = mounted()->nodes.size();
    return 0;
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

    struct fuse_operations ops = {};
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.read = do_read;
    ops.write = do_write;
    ops.statfs = do_statfs;
    std::string shown_name = name;
    for (char& c : shown_name) {
        if (c == ',' || c == '\\')
            c = '_';  // they would split or escape the options
    }
    std::string mount_options = "ro,default_permissions,fsname=pre:" + shown_name + ",subtype=pre";
    if (!options.empty())
        mount_options += "," + options;
    std::vector<std::string> args = {"pre", mountpoint, "-o", mount_options};
    if (foreground)
        args.push_back("-f");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int result = fuse_main(static_cast<int>(args.size()), argv.data(), &ops, &m);
    return result == 0 ? 0 : 2;
}
