/*
 * Builds the in-memory tree of a mount out of vector indexes: a node names its parent and its
 * children by index, and node 0 is the root. add_to_tree() runs once per archive, walks the
 * entries and hangs each accepted one below the root, so a later file takes over the data of an
 * earlier one at the same path. finish_tree() then turns the child maps into flat lists, and
 * path_of() goes from an index back up to a path.
 */
#include "mount_tree.h"

#include <cstdio>
#include <utility>

#include "quarnix/quarnix.h"
#include "report.h"

namespace {

// The directory `name` in node `parent`, made when missing; `*made` false
// when a file stands there.
size_t directory_in(MountTree* tree, size_t parent, const std::string& name, bool* made) {
    const auto child = tree->nodes[parent].children.find(name);
    // An existing child is returned whatever its kind, so a caller must test `*made` before it
    // puts anything below that index.
    if (child != tree->nodes[parent].children.end()) {
        *made = tree->nodes[child->second].directory;
        return child->second;
    }
    MountNode dir;
    dir.parent = parent;
    // push_back may move every node to new memory, so the parent is looked up again by index
    // afterwards and no reference to it is held.
    tree->nodes.push_back(std::move(dir));
    const size_t index = tree->nodes.size() - 1;
    tree->nodes[parent].children[name] = index;
    *made = true;
    return index;
}

}  // namespace

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    // The bound includes path.size() so that the last part is taken too; "a//b/./c" gives a, b and
    // c, and an empty path gives no parts.
    while (at <= path.size()) {
        size_t end = path.find_first_of("/\\", at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        at = end + 1;
    }
    return parts;
}

quarnix::Entry entry_of(const FileData& file) {
    quarnix::Entry e;
    e.data_offset = file.data_offset;
    e.size = file.size;
    e.compressed_size = file.compressed_size;
    e.crc = file.crc;
    return e;
}

quarnix::Status add_to_tree(MountTree* tree, const quarnix::Archive& archive, size_t index,
                            const std::string& name, bool recover, bool quiet) {
    uint64_t ended_at = 0;
    bool skipped = false;
    const quarnix::Status status = archive.for_each_entry(
        [&](const quarnix::Entry& e) {
            // A refusal returns true just as an accepted entry does, so one bad path does not end
            // the walk.
            auto refuse = [&](const char* why) {
                if (!quiet)
                    std::fprintf(stderr, "pre: %s: %s: %s, left out\n", name.c_str(),
                                 e.path.c_str(), why);
                return true;
            };
            if (e.path_length > quarnix::kMostHeldPath)
                return refuse("a path too long to hold");
            if (!quarnix::check_path_here(e.path.c_str()))
                return refuse("unsafe path");
            const std::vector<std::string> parts = components(e.path);
            // This test also guards the calls of back() on the path and on `parts` below, which
            // need something to be there.
            if (parts.empty())
                return refuse("no file name");
            // A path that ends in a separator names directories only, as
            // extraction makes them.
            const bool names_file = e.path.back() != '/' && e.path.back() != '\\';
            // "a/b" walks one directory and keeps "b" for the file; "a/b/" walks two and adds no
            // file.
            const size_t dirs = names_file ? parts.size() - 1 : parts.size();
            size_t node = 0;
            for (size_t i = 0; i < dirs; ++i) {
                bool is_dir = false;
                node = directory_in(tree, node, parts[i], &is_dir);
                // Directories made for the earlier components stay in the tree when a later one is
                // refused.
                if (!is_dir)
                    return refuse("a file stands where a directory is needed");
            }
            if (!names_file)
                return true;
            FileData data;
            data.archive = index;
            data.data_offset = e.data_offset;
            data.size = e.size;
            data.compressed_size = e.compressed_size;
            data.crc = e.crc;
            const auto child = tree->nodes[node].children.find(parts.back());
            if (child != tree->nodes[node].children.end()) {
                MountNode& existing = tree->nodes[child->second];
                if (existing.directory)
                    return refuse("a directory stands at its name");
                // Only the data are replaced: the node keeps its index, and with it the inode
                // number.
                existing.file = data;
                return true;
            }
            MountNode file;
            file.directory = false;
            file.parent = node;
            file.file = data;
            tree->nodes.push_back(std::move(file));
            tree->nodes[node].children[parts.back()] = tree->nodes.size() - 1;
            return true;
        },
        &ended_at, walk_options(recover, name, &skipped));
    // A recovering walk can reach its end with ok though it passed damage; `skipped` carries that
    // to the caller.
    if (status == quarnix::Status::ok)
        return skipped ? quarnix::Status::damaged : quarnix::Status::ok;
    if (status == quarnix::Status::not_an_archive) {
        std::fprintf(stderr, "pre: %s: %s\n", name.c_str(), quarnix::status_text(status));
        return status;
    }
    std::fprintf(stderr,
                 "pre: %s: %s (the entry at offset %llu); the entries before it are "
                 "mounted\n",
                 name.c_str(), quarnix::status_text(status),
                 static_cast<unsigned long long>(ended_at));
    return quarnix::Status::damaged;
}

void finish_tree(MountTree* tree) {
    for (MountNode& n : tree->nodes) {
        // The lists are cleared first, so a second run does not double them. `listing` points at
        // the keys inside `children`, so those maps must outlive its use.
        n.listing.clear();
        n.listed.clear();
        for (const auto& [child_name, child] : n.children) {
            n.listing.push_back(&child_name);
            n.listed.push_back(child);
        }
    }
}

std::string path_of(const MountTree& tree, size_t index) {
    std::vector<const std::string*> names;
    // A node does not hold its own name, so each step searches the parent's children for the
    // index. Names come out leaf first and are joined in reverse; the root gives an empty path.
    while (index != 0) {
        const size_t parent = tree.nodes[index].parent;
        for (const auto& [child_name, child] : tree.nodes[parent].children) {
            if (child == index) {
                names.push_back(&child_name);
                break;
            }
        }
        index = parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += (path.empty() ? "" : "/") + **it;
    return path;
}
