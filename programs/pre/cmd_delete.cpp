// pre delete: entries out of an archive, every other one copied as it is.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "edit_session.h"
#include "members.h"
#include "options.h"
#include "output_format.h"
#include "quarnix/quarnix.h"
#include "report.h"

int run_delete(int argc, char** argv) {
    EditArgs a;
    a.command = "delete";
    const int parsed = parse_edit_args(argc, argv, &a);
    if (parsed >= 0)
        return parsed;
    if (a.operands.size() < 2)
        return usage_error("delete takes an ARCHIVE and at least one MEMBER");
    const std::string& archive = a.operands[0];
    std::unique_ptr<quarnix::Editor> editor = open_for_edit(archive, a);
    if (!editor)
        return 2;
    Members members(std::vector<std::string>(a.operands.begin() + 1, a.operands.end()));
    // The paths are gathered first and removed afterwards, so the loop over entries() does not run
    // while the editor is being changed.
    std::vector<std::string> doomed;
    std::set<std::string> seen;
    for (const quarnix::EditEntry& entry : editor->entries()) {
        // insert reports false for a path already seen, so two entries with the path "a" lead to
        // one remove call and one verbose line.
        if (members.match(entry.path) && seen.insert(entry.path).second)
            doomed.push_back(entry.path);
    }
    for (const std::string& path : doomed) {
        editor->remove(path);
        if (a.verbose)
            std::fprintf(stderr, "delete %s\n", shown_path(path).c_str());
    }
    // A MEMBER that matched nothing does not hold back the others: the removals are still
    // committed, and the exit status is 1 unless the commit itself fails.
    const bool missing = report_unmatched(archive, members);
    const int committed = commit_edit(*editor, archive);
    return committed != 0 ? committed : missing ? 1 : 0;
}
