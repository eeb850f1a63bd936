// pre rename: an entry's path changed, its data copied as it is.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "collect.h"
#include "commands.h"
#include "edit_session.h"
#include "members.h"
#include "options.h"
#include "output_format.h"
#include "quarnix/quarnix.h"
#include "report.h"

using quarnix::Status;

// Works out every move first, hands them to the editor one by one and commits once at the end. A
// refused move returns before commit_edit, so a directory is never committed half renamed.
int run_rename(int argc, char** argv) {
    EditArgs a;
    a.command = "rename";
    const int parsed = parse_edit_args(argc, argv, &a);
    // A negative value means go on; anything else is already the exit status.
    if (parsed >= 0)
        return parsed;
    if (a.operands.size() != 3)
        return usage_error("rename takes an ARCHIVE, an OLD path and a NEW one");
    const std::string& archive = a.operands[0];
    const std::string to = archive_path_of(a.operands[2]);
    if (to.empty()) {
        say(a.operands[2], "a path the archive cannot hold");
        return 2;
    }
    std::unique_ptr<quarnix::Editor> editor = open_for_edit(archive, a);
    if (!editor)
        return 2;
    // OLD as extract takes a path: either separator, "." and runs of
    // separators counting as nothing.
    const std::string old_path = normal_path(a.operands[1]);
    std::string from;
    std::vector<std::string> below;  // OLD as a directory: the entries under it
    std::set<std::string> seen;
    // Both sides are compared in normal_path's form, but the entry's own spelling is collected,
    // since that is what the editor is given. The first entry equal to OLD wins.
    for (const quarnix::EditEntry& entry : editor->entries()) {
        const std::string path = normal_path(entry.path);
        if (path == old_path && from.empty())
            from = entry.path;
        else if (!old_path.empty() && path.size() > old_path.size() &&
                 path.compare(0, old_path.size() + 1, old_path + "/") == 0 &&
                 seen.insert(entry.path).second)
            below.push_back(entry.path);
    }
    if (from.empty() && below.empty()) {
        say(archive + ": " + a.operands[1], "not found in the archive");
        return 1;
    }
    // A file OLD is renamed as it stands; a directory with all below it.
    std::vector<std::pair<std::string, std::string>> moves;
    // An entry named exactly OLD goes before a directory of that name: entries below it are then
    // left where they are.
    if (!from.empty()) {
        moves.emplace_back(from, to);
    } else {
        // Keeps what follows OLD and its separator: with OLD "maps" and `to` "levels", "maps/e1"
        // is cut at 4 + 1 and becomes "levels\e1".
        for (const std::string& path : below)
            moves.emplace_back(path, to + "\\" + normal_path(path).substr(old_path.size() + 1));
    }
    for (const auto& [old_name, new_name] : moves) {
        const Status status = editor->rename(old_name, new_name, a.force);
        if (status == Status::exists) {
            // A single file is named as the user typed NEW; once entries below OLD were found, the
            // full new path tells which of them collided.
            say(archive + ": " + (below.empty() ? a.operands[2] : shown_path(new_name)),
                "already in the archive (--force replaces it)");
            return 1;
        }
        if (status == Status::unsafe_path) {
            say(a.operands[2], "a path the archive cannot hold");
            return 2;
        }
        if (status != Status::ok) {
            say(archive, quarnix::status_text(status));
            return 2;
        }
    }
    return commit_edit(*editor, archive);
}
