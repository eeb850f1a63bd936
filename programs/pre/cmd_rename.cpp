// pre rename: an entry's path changed, its data copied as it is.
#include <memory>
#include <string>

#include "collect.h"
#include "commands.h"
#include "edit_session.h"
#include "members.h"
#include "options.h"
#include "quarnix/quarnix.h"
#include "report.h"

using quarnix::Status;

int run_rename(int argc, char** argv) {
    EditArgs a;
    a.command = "rename";
    const int parsed = parse_edit_args(argc, argv, &a);
    if (parsed >= 0)
        return parsed;
    if (a.operands.size() != 3)
        return usage_error("rename takes an ARCHIVE, an OLD path and a NEW one");
    const std::string& archive = a.operands[0];
    // NEW is checked before the archive is opened, so a path that cannot be stored is refused
    // without touching it.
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
    std::string from = a.operands[1];
    // The editor is given the path as the archive spells it: OLD "./a//b" finds an entry "a/b" and
    // `from` becomes "a/b". The first match wins. With no match `from` stays as typed, and rename
    // answers not_found.
    for (const quarnix::EditEntry& entry : editor->entries()) {
        if (normal_path(entry.path) == normal_path(a.operands[1])) {
            from = entry.path;
            break;
        }
    }
    // Each failure below returns before commit_edit, so nothing is committed. A missing OLD or an
    // occupied NEW gives 1, the others 2.
    const Status status = editor->rename(from, to, a.force);
    if (status == Status::not_found) {
        say(archive + ": " + a.operands[1], "not found in the archive");
        return 1;
    }
    if (status == Status::exists) {
        say(archive + ": " + a.operands[2], "already in the archive (--force replaces it)");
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
    return commit_edit(*editor, archive);
}
