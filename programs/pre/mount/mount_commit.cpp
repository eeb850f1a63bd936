/*
 * Turns the final state of a mount's overlay into calls on the archive editor. commit_overlay has
 * plan_of compare the overlay's nodes with the base tree, where equal indices mean the same file,
 * and gets back lists of paths to remove, move and write. It then runs them in a fixed order:
 * removals, renames in two passes, added files, one commit. Overlay paths use '/' while the editor
 * is given '\', so paths pass through stored before they are compared or handed over. A failing
 * step returns before commit is reached.
 */
#include "mount_commit.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "mount_tree.h"
#include "quarnix/quarnix.h"

namespace {

using quarnix::Status;

std::string stored(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The node of the archive's tree that entry `e` gave, or none (`tree.size()`)
// for an entry the tree left out.
size_t node_of(const MountTree& tree, const quarnix::Entry& e) {
    const size_t none = tree.nodes.size();
    // The test for an empty path comes first because back() below needs at least one character.
    if (e.path.empty() || e.path_length > quarnix::kMostHeldPath ||
        !quarnix::check_path_here(e.path.c_str()))
        return none;
    // A trailing separator marks a directory entry: "a/b/" may match only a directory node, "a/b"
    // only a file node.
    const bool names_file = e.path.back() != '/' && e.path.back() != '\\';
    size_t node = 0;
    for (const std::string& part : components(e.path)) {
        const auto child = tree.nodes[node].children.find(part);
        if (child == tree.nodes[node].children.end())
            return none;
        node = child->second;
    }
    // Node 0 is the root, where a path without components ends. The second test is true when the
    // kinds of entry and node disagree.
    if (node == 0 || tree.nodes[node].directory == names_file)
        return none;
    return node;
}

// What the editor is asked, in the order that keeps each step valid.
struct Plan {
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> moved;  // from, to
    std::vector<std::pair<std::string, size_t>> written;     // path, node
    // Never handed to the editor, only reported once the commit has succeeded.
    std::vector<std::string> empty_dirs;
};

Plan plan_of(const Overlay& o, const quarnix::Editor& editor) {
    const MountTree& base = *o.base;
    // Every distinct path among the entries behind each node of the tree.
    std::vector<std::vector<std::string>> paths(o.base_count);
    // The path of the entry whose bytes the mount showed. If two entries lead to one node with
    // data at 100 and 900 and the tree holds 900, the second one's path is kept here.
    std::vector<std::string> winner(o.base_count);
    for (const quarnix::EditEntry& e : editor.entries()) {
        // The node is found by the entry's original path, but the path kept for the later steps is
        // the one the editor knows now.
        const size_t node = node_of(base, e.original);
        // base_count is the size of the base tree, so this also drops the "none" that node_of
        // returns.
        if (node >= o.base_count)
            continue;
        const std::string path = stored(e.path);
        if (std::find(paths[node].begin(), paths[node].end(), path) == paths[node].end())
            paths[node].push_back(path);
        const MountNode& b = base.nodes[node];
        if (!b.directory && b.file.data_offset == e.original.data_offset)
            winner[node] = path;
    }
    Plan plan;
    std::set<size_t> explicit_dirs;
    for (size_t i = 1; i < o.base_count; ++i) {
        const OverlayNode& n = o.nodes[i];
        // A directory known only from the paths of its files has no entry to edit. Its files still
        // follow a rename of it, since their own new paths are built through their parents.
        if (paths[i].empty())
            continue;
        if (n.removed) {
            for (const std::string& p : paths[i])
                plan.removed.push_back(p);
            continue;
        }
        // Built from the parents, so renaming directory d to e changes this path for each file
        // below it, and each is moved by itself.
        const std::string now = stored(overlay_path(o, i));
        const bool moved = now != stored(path_of(base, i));
        if (n.directory) {
            // Remembered so that a directory with an entry of its own is not reported as left out
            // when it is empty.
            explicit_dirs.insert(i);
            for (const std::string& p : paths[i]) {
                if (moved)
                    plan.moved.emplace_back(p, now + "\\");
            }
        } else if (n.own) {
            // The new bytes go in the place of an entry of the same path.
            for (const std::string& p : paths[i]) {
                if (p != now)
                    plan.removed.push_back(p);
            }
        } else if (moved) {
            // The entries the tree shadowed would come back at the old path.
            for (const std::string& p : paths[i]) {
                if (p != winner[i])
                    plan.removed.push_back(p);
            }
            plan.moved.emplace_back(winner[i], now);
        }
    }
    // Goes past base_count, unlike the loop above, to reach the files and directories made during
    // the mount.
    for (size_t i = 1; i < o.nodes.size(); ++i) {
        const OverlayNode& n = o.nodes[i];
        if (n.removed)
            continue;
        if (!n.directory && n.own)
            plan.written.emplace_back(stored(overlay_path(o, i)), i);
        else if (n.directory && n.children.empty() && !explicit_dirs.count(i))
            plan.empty_dirs.push_back(overlay_path(o, i) + "/");
    }
    return plan;
}

std::string failure(const quarnix::Editor& editor, Status status, const std::string& path) {
    // Without a failed path the change is taken to concern the archive itself; otherwise the text
    // below names the file.
    if (status == Status::changed && editor.failed_path().empty())
        return "another program replaced or changed the archive meanwhile";
    std::string text = quarnix::status_text(status);
    if (!editor.reason().empty())
        text += ": " + editor.reason();
    const std::string& about = editor.failed_path().empty() ? path : editor.failed_path();
    if (!about.empty())
        text += " (" + about + ")";
    return text;
}

}  // namespace

bool commit_overlay(Overlay& o, quarnix::Editor* editor, std::string* error) {
    // Comes before the editor is tested, so a mount that changed nothing succeeds even with a null
    // editor.
    if (!o.changed)
        return true;
    Status status = Status::ok;
    if (!editor) {
        *error = "the archive was not opened for changes";
        return false;
    }
    // Finished before the first edit, so that it rests on the entry paths as they stood.
    const Plan plan = plan_of(o, *editor);
    auto fail = [&](Status s, const std::string& path) {
        *error = failure(*editor, s, path);
        return false;
    };
    for (const std::string& p : plan.removed) {
        status = editor->remove(p);
        // A path that is already gone is the wanted result, not an error.
        if (status != Status::ok && status != Status::not_found)
            return fail(status, p);
    }
    // Through names of their own first, so that entries may swap paths.
    std::vector<std::string> passing;
    unsigned next = 0;
    for (const auto& [from, to] : plan.moved) {
        for (;;) {
            const std::string middle = ".pre-moving-" + std::to_string(next++);
            status = editor->rename(from, middle);
            // An entry may already bear this name; the counter has moved on, so the next number is
            // tried.
            if (status == Status::exists)
                continue;
            if (status != Status::ok)
                return fail(status, from);
            // Exactly one name is added for each move, which lets passing[k] belong to moved[k] in
            // the second pass.
            passing.push_back(middle);
            break;
        }
    }
    // For a swap of a and b, a now waits as .pre-moving-0 and b as .pre-moving-1, so both old
    // paths are free when the final names are given.
    for (size_t k = 0; k < plan.moved.size(); ++k) {
        status = editor->rename(passing[k], plan.moved[k].second, true);
        if (status != Status::ok)
            return fail(status, plan.moved[k].second);
    }
    // After the moves, because a new file may take the path that a moved entry has just left. The
    // bytes come from the overlay's folder, which must still exist here.
    for (const auto& [path, node] : plan.written) {
        status = editor->add_file(path, o.folder + "/" + std::to_string(node));
        if (status != Status::ok)
            return fail(status, path);
    }
    status = editor->commit();
    if (status != Status::ok)
        return fail(status, "");
    // An entry of a path ending in a separator makes its directories, yet
    // extraction counts it as a file it cannot create: none is written.
    for (const std::string& dir : plan.empty_dirs)
        std::fprintf(stderr, "pre: %s: %s: an empty directory, left out (an archive holds files)\n",
                     o.archive.c_str(), dir.c_str());
    return true;
}
