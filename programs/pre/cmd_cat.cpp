// pre cat: the members' bytes to standard output.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive_input.h"
#include "commands.h"
#include "members.h"
#include "output_format.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"
#include "report.h"

using quarnix::Archive;
using quarnix::Entry;
using quarnix::Status;

int run_cat(const Options& o) {
    std::vector<std::string> wanted;
    if (!o.operands.empty() && !command_members(o, 1, &wanted))
        return 2;
    // extract -O, as tar's, writes every entry when it names none.
    if (wanted.empty() && !o.to_stdout)
        return usage_error("cat takes an ARCHIVE and at least one MEMBER");
    if (o.operands.empty())
        return usage_error("extract takes an ARCHIVE and any MEMBERs");
    const std::string& name = o.operands[0];
    const std::unique_ptr<Archive> archive = open_archive(name, o.recover);
    if (!archive)
        return 2;
    // A large entry is decoded on as many threads as --jobs allows.
    archive->set_jobs(o.jobs);
    Members members(wanted, o.excludes);
    quarnix::PlatformFile* out = quarnix::platform_stdout();
    bool failed = false, write_failed = false, wrong = false;
    std::string write_error;
    uint64_t ended_at = 0;
    bool skipped = false;
    const Status status = archive->for_each_entry(
        [&](const Entry& e) {
            if (!members.match(e.path))
                return true;
            uint32_t crc = 0;
            const Status read = archive->read_checked(
                e,
                [&](const unsigned char* data, size_t size) {
                    write_failed = !quarnix::platform_write(out, data, size);
                    if (write_failed)
                        write_error = quarnix::platform_error_text();
                    return !write_failed;
                },
                &crc);
            if (write_failed)
                return false;
            if (read == Status::crc_mismatch) {
                // Every byte went out already: the line names them.
                say(name + ": " + shown_path(e.path), crc_text(e.crc, crc));
                wrong = true;
            } else if (read != Status::ok) {
                say(name + ": " + shown_path(e.path), quarnix::status_text(read));
                failed = true;
                // What a short stream gave went out: not what was packed.
                wrong = wrong || read == Status::stream_short;
            }
            return true;
        },
        &ended_at, walk_options(o.recover, name, &skipped));
    if (write_failed) {
        say("standard output", write_error.empty() ? "write failed" : write_error);
        return 2;
    }
    const int ended = walk_result(name, status, ended_at, skipped, members);
    return std::max({ended, wrong ? 2 : 0, failed ? 1 : 0});
}
