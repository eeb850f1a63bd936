// The tree a mount serves: the directories and files that extracting its
// archives one after the other would make, each file with the entry that
// gives its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quarnix/archive.h"

// Where one file's bytes lie: an entry of one of the mounted archives, without
// its path (the tree holds the names).
struct FileData {
    size_t archive = 0;  // index into the mount's archives
    uint64_t data_offset = 0;
    uint32_t size = 0;
    uint32_t compressed_size = 0;  // 0: stored
    uint32_t crc = 0;
};

// One name of the tree: a directory, or a file. A node's inode number is its
// index plus 1, the root's FUSE_ROOT_ID.
struct MountNode {
    bool directory = true;
    size_t parent = 0;  // the root is its own parent
    FileData file;
    std::map<std::string, size_t> children;   // name to node
    std::vector<const std::string*> listing;  // the names, in order, once finished
    std::vector<size_t> listed;               // their nodes
};

struct MountTree {
    std::vector<MountNode> nodes = std::vector<MountNode>(1);  // nodes[0] is the root
};

// Adds the entries of `archive` (index `index` among the mount's, shown as
// `name`) to `*tree` as extraction would make them after what is there:
// components split at either separator, a path that ends in one making a
// directory, a later entry of a path in place of an earlier one, and what
// extraction would refuse left out and named on stderr unless `quiet`.
// With `recover`, the walk looks past damage for the next entry and names
// each stretch it skips on stderr; without, it ends at the first damage.
// Names on stderr where the walk ends early. Returns ok; damaged when any
// damage was named (the entries found are added all the same);
// not_an_archive (said, nothing added) when a walk past damage found that
// it is a file of another kind.
quarnix::Status add_to_tree(MountTree* tree, const quarnix::Archive& archive, size_t index,
                            const std::string& name, bool recover, bool quiet);

// Orders every directory's names for listing; after the last add_to_tree.
void finish_tree(MountTree* tree);

// The components of `path` at either separator, empty and "." ones left
// out: what add_to_tree() makes of an entry's path, and so what a commit
// follows back to the entry.
std::vector<std::string> components(const std::string& path);

// The path of node `index` below the mount point, components joined by "/".
std::string path_of(const MountTree& tree, size_t index);

// The entry read_at takes for `file` (its path left empty).
quarnix::Entry entry_of(const FileData& file);
