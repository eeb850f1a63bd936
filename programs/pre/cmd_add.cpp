// pre add: files and directories into an archive, each replacing the entry
// of its path where it stands or going after the last entry.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "collect.h"
#include "commands.h"
#include "edit_session.h"
#include "members.h"
#include "options.h"
#include "output_format.h"
#include "quarnix/quarnix.h"
#include "report.h"

using quarnix::EntryChange;
using quarnix::Status;

namespace {

const char* change_word(EntryChange change) {
    switch (change) {
        case EntryChange::added:
            return "add";
        case EntryChange::replaced:
            return "replace";
        default:
            return "keep";
    }
}

// The files the PATHs (and -T lists) name, without the archive itself.
bool files_to_add(const EditArgs& a, std::vector<PackFile>* files, Unstored* unstored,
                  bool* names_skipped) {
    PathOptions sources;
    sources.directory = a.directory;
    sources.paths.assign(a.operands.begin() + 1, a.operands.end());
    for (const std::string& list : a.lists) {
        if (!read_member_list(list, a.nul, &sources.paths)) {
            say(list, "cannot be read");
            return false;
        }
    }
    if (!a.excludes.empty()) {
        sources.excluded = [&a](const std::string& path) {
            return !Members({}, a.excludes).match(path);
        };
    }
    CollectNotes notes;
    notes.name = "pre";
    notes.per_file = a.verbose;
    notes.keep_colons = true;
    notes.name_empty_dirs = true;
    notes.say_removed = !a.quiet;
    notes.archive = a.operands[0];
    return collect_paths(notes, sources, {a.operands[0]}, files, unstored, names_skipped);
}

// Puts `files` into `editor`, saying with -v or -n what becomes of each.
// `*told` holds what was said of each file before (empty the first time):
// where the edit is made again on another archive, only what differs is
// said anew. 0, or the status after a message.
int add_files(const EditArgs& a, quarnix::Editor& editor, const std::vector<PackFile>& files,
              std::vector<EntryChange>* told) {
    const std::string& archive = a.operands[0];
    const bool again = !told->empty();
    told->resize(files.size());
    for (size_t k = 0; k < files.size(); ++k) {
        const PackFile& file = files[k];
        EntryChange change = EntryChange::kept;
        const Status status = editor.add_file(file.archive_path, file.disk_path, a.update, &change);
        if (status == Status::too_large) {
            // Refused before anything is written, as create refuses it.
            say(file.disk_path, "the archive would pass 4 GiB - 1 bytes");
            say(archive, "not changed");
            return 2;
        }
        if (status != Status::ok) {
            say(file.disk_path, status == Status::unsafe_path ? "a path the archive cannot hold"
                                                              : "cannot be read");
            say(archive, "not changed");
            return 1;
        }
        if (again && (*told)[k] == change)
            continue;
        (*told)[k] = change;
        if (a.dry_run)
            std::printf("%s %s\n", change_word(change), shown_path(file.archive_path).c_str());
        else if (a.verbose && change != EntryChange::kept)
            std::fprintf(stderr, "%s %s\n", change_word(change),
                         shown_path(file.archive_path).c_str());
    }
    return 0;
}

}  // namespace

int run_add(int argc, char** argv) {
    EditArgs a;
    a.command = "add";
    const int parsed = parse_edit_args(argc, argv, &a);
    if (parsed >= 0)
        return parsed;
    if (a.operands.size() < 2 && (a.operands.empty() || a.lists.empty()))
        return usage_error("add takes an ARCHIVE and at least one PATH");
    const std::string& archive = a.operands[0];
    std::unique_ptr<quarnix::Editor> editor = open_for_edit(archive, a);
    if (!editor)
        return 2;
    std::vector<PackFile> files;
    bool names_skipped = false;
    Unstored unstored;
    if (!files_to_add(a, &files, &unstored, &names_skipped))
        return 1;
    std::vector<EntryChange> told;
    int committed = 0;
    for (;;) {
        const int refused = add_files(a, *editor, files, &told);
        if (refused != 0)
            return refused;
        if (a.dry_run)
            return std::fflush(stdout) == 0 ? 0 : 2;
        committed = commit_edit(*editor, archive);
        if (committed != kArchiveMadeMeanwhile)
            break;
        // Another add made the archive first: this one becomes an edit of
        // what it made, waiting for its lock like any other.
        editor.reset();
        editor = open_for_edit(archive, a);
        if (!editor)
            return 2;
    }
    if (committed == 0 && !a.quiet) {
        if (unstored.archive_met)
            say(archive, "the archive itself, not added to itself");
        report_unstored("pre", unstored, !a.verbose);
    }
    return committed != 0 ? committed : names_skipped ? 1 : 0;
}
