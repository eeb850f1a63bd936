#include "edit_session.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "report.h"
#include "test_pause.h"

using quarnix::EditStep;
using quarnix::Status;

namespace {

// A test names the step (in `variable`) where the program is to be stopped:
// killed as SIGKILL would kill it, or sent SIGTERM as a person would stop it.
// Either way the archive must then read as the old one or the new one.
EditStep test_point(const char* variable, bool* wanted) {
    const char* at = std::getenv(variable);
    *wanted = at != nullptr;
    if (!at)
        return EditStep::entries_written;
    if (std::strcmp(at, "entries_synced") == 0)
        return EditStep::entries_synced;
    if (std::strcmp(at, "temporary_synced") == 0)
        return EditStep::temporary_synced;
    if (std::strcmp(at, "temporary_renamed") == 0)
        return EditStep::temporary_renamed;
    return EditStep::entries_written;
}

const char* step_name(EditStep step) {
    switch (step) {
        case EditStep::entries_written:
            return "entries_written";
        case EditStep::entries_synced:
            return "entries_synced";
        case EditStep::temporary_synced:
            return "temporary_synced";
        default:
            return "temporary_renamed";
    }
}

std::string damage_text(Status status) {
    return std::string(quarnix::status_text(status)) +
           "; no edit goes past damage: run 'pre test' to see it, then extract what can be "
           "read and create the archive anew";
}

}  // namespace

std::unique_ptr<quarnix::Editor> open_for_edit(const std::string& archive, const EditArgs& args) {
    quarnix::EditOptions options;
    options.level = args.level;
    options.jobs = args.jobs;
    options.no_wait = args.no_wait;
    options.create = args.command == "add";
    options.on_wait = [archive] {
        say(archive, "waiting for another change of this archive to end");
    };
    bool kill = false, stop = false;
    const EditStep kill_at = test_point("QUARNIX_TEST_KILL_AT", &kill);
    const EditStep stop_at = test_point("QUARNIX_TEST_STOP_AT", &stop);
    options.on_step = [=](EditStep step) {
        TestPause::at("pre", step_name(step));
        if (kill && step == kill_at)
            quarnix::platform_kill_self();
        if (stop && step == stop_at)
            std::raise(SIGTERM);
    };
    // A stop waits from the making of the temporary file until its removal
    // is set up (and through an append, which a stop would leave whole);
    // from just before the rewrite takes the archive's name, until the end.
    // The removal stays set up until commit() returns: where stops cannot
    // be held, one that comes before the rename still removes the file.
    options.on_temporary = [](const std::string& path) {
        if (path.empty()) {
            quarnix::platform_hold_stop_signals(true);
            return;
        }
        quarnix::platform_remove_on_stop(path.c_str());
        quarnix::platform_hold_stop_signals(false);
    };
    if (archive == "-") {
        say(archive, "an archive to change must be a file, not standard input");
        return nullptr;
    }
    Status status = Status::ok;
    std::string reason;
    std::unique_ptr<quarnix::Editor> editor =
        quarnix::Editor::open(archive, options, &status, &reason);
    if (editor) {
        TestPause::at("pre", "opened");
        return editor;
    }
    if (status == Status::not_an_archive)
        say(archive, quarnix::status_text(status));
    else if (status == Status::damaged || status == Status::path_not_terminated)
        say(archive, damage_text(status));
    else if (status == Status::locked)
        say(archive, "another change of this archive is under way (--no-wait); not changed");
    else if (status == Status::cannot_open && !reason.empty())
        say(archive, "cannot open: " + reason);
    else
        say(archive, quarnix::status_text(status));
    return nullptr;
}

int commit_edit(quarnix::Editor& editor, const std::string& archive) {
    quarnix::platform_hold_stop_signals(true);
    const Status status = editor.commit();
    quarnix::platform_remove_on_stop(nullptr);
    // The change is made: a stop that came meanwhile came after it.
    if (status == Status::ok)
        quarnix::platform_drop_held_stops();
    quarnix::platform_hold_stop_signals(false);
    if (status == Status::ok)
        return 0;
    const std::string& failed = editor.failed_path();
    if (status == Status::too_large) {
        say(archive, "the archive would pass 4 GiB - 1 bytes" +
                         (failed.empty() ? std::string() : " with " + failed) + "; not changed");
        return 2;
    }
    if (!failed.empty()) {
        say(failed, status == Status::changed ? "changed while it was read" : "cannot be read");
        say(archive, "not changed");
        return 1;
    }
    const std::string& reason = editor.reason();
    if (status == Status::changed && editor.creates())
        return kArchiveMadeMeanwhile;
    if (status == Status::changed) {
        say(archive,
            "changed by another program during the edit, which is abandoned; left as that "
            "program made it");
        return 2;
    }
    if (status == Status::cannot_create)
        say(archive,
            "cannot be changed (no temporary file can be made beside it, or the archive "
            "cannot be written)" +
                (reason.empty() ? std::string() : ": " + reason));
    else
        say(archive, std::string(quarnix::status_text(status)) +
                         (reason.empty() ? std::string() : ": " + reason) + "; not changed");
    return 2;
}
