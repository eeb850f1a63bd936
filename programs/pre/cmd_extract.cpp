// pre extract: the entries, or the MEMBERs, below a directory.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive_input.h"
#include "commands.h"
#include "members.h"
#include "output_format.h"
#include "output_queue.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"
#include "report.h"
#include "test_pause.h"

using quarnix::Archive;
using quarnix::Entry;
using quarnix::Status;

namespace {

// Where the entry path `path` is made below `root`, as a person types it.
std::string on_disk(const std::string& root, const std::string& path) {
    const std::string typed = typed_path(path);
    return root == "."
               ? typed
               : root + (root.back() == kShownSeparator ? "" : std::string(1, kShownSeparator)) +
                     typed;
}

}  // namespace

int run_extract(const Options& o) {
    if (o.to_stdout)
        return run_cat(o);
    if (o.operands.empty())
        return usage_error("extract takes an ARCHIVE and any MEMBERs");
    const std::string& name = o.operands[0];
    const std::string root = o.directory.empty() ? "." : o.directory;
    std::vector<std::string> wanted;
    if (!command_members(o, 1, &wanted) || !usable_root(root))
        return 2;
    // A stop cancels the extraction: the entry in progress and every
    // temporary file are removed, those done stay, and pre ends by the stop.
    quarnix::platform_catch_stops();
    const std::unique_ptr<Archive> archive = open_archive(name, o.recover);
    if (!archive)
        return 2;
    show_total(name, *archive);
    TestPause pause("pre");
    Members members(wanted, o.excludes);
    quarnix::ExtractOptions options;
    options.jobs = o.jobs;
    options.keep_existing = o.keep;
    options.strip_components = o.strip;
    options.plain_colons = true;
    options.cancel = quarnix::platform_stop_flag();
    if (!members.all())
        options.select = [&](const Entry& e) { return members.match(e.path); };
    bool failed = false;
    bool unusable = false;
    // The names extracted go out on a thread of their own, so that a slow
    // terminal never holds back the extraction.
    OutputQueue names;
    output_queue = &names;
    struct Unset {
        ~Unset() { output_queue = nullptr; }
    } unset;
    std::string line;
    options.on_entry = [&](const Entry& e, const quarnix::EntryResult& r) {
        if (progress)
            progress->done(e.size, entry_end(e));
        // Under --strip-components the path on disk, which is what stands.
        const std::string& made = r.path.empty() ? e.path : r.path;
        const std::string what = name + ": " + shown_path(made);
        if (r.status == Status::ok) {
            if (o.verbose) {
                line = shown_path(e.path);
                line += '\n';
                names.put(line);
            }
        } else if (r.status == Status::exists) {
            say(what, "exists, kept as it is");
        } else if (r.status == Status::crc_mismatch) {
            // Its bytes stay under its name, for a person to look at.
            say(what, crc_text(e.crc, r.crc));
            failed = unusable = true;
        } else if (r.status == Status::cannot_create || r.status == Status::write_failed) {
            std::string text = r.status == Status::cannot_create
                                   ? "cannot create '" + shown(on_disk(root, made)) + "'"
                                   : std::string(quarnix::status_text(r.status));
            say(what, r.reason.empty() ? text : text + ": " + r.reason);
            failed = true;
        } else {
            say(what, r.status == Status::unsafe_path ? "unsafe path, not extracted"
                                                      : quarnix::status_text(r.status));
            failed = true;
            // A stream that ends early kept what it gave: bytes that are not
            // what was packed, as a wrong CRC-32's.
            unusable =
                unusable || r.status == Status::read_failed || r.status == Status::stream_short;
        }
        pause.entry_done();
    };
    options.recover = o.recover;
    options.on_skip = [&](uint64_t from, uint64_t to) {
        say(name, skip_text(from, to));
        unusable = true;
    };
    options.on_finding = [&](const quarnix::Finding& finding) {
        if (say_finding(name, finding, false))
            unusable = true;
    };
    options.on_end = [&](Status status, uint64_t offset) {
        say(name, end_text(status, offset));
        unusable = true;
    };
    quarnix::extract(*archive, root, options);
    if (options.cancel->load()) {
        // The names of what stands go out before the end.
        if (progress)
            progress->end();
        names.drain();
        quarnix::platform_end_by_stop();
    }
    const bool missing = report_unmatched(name, members);
    if (!names.drain() || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        say("standard output", output_error());
        unusable = true;
    }
    return unusable ? 2 : failed || missing ? 1 : 0;
}
