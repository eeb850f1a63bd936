// pre test: every entry decoded, its size and CRC-32 compared.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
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

namespace {

// One entry checked: its content decoded, its size and CRC-32 compared.
struct Checked {
    Status status = Status::ok;
    uint32_t crc = 0;
};

Checked check(const Archive& archive, const Entry& e) {
    Checked c;
    // No sink: the bytes are wanted for their CRC-32 alone.
    c.status = archive.read_checked(e, quarnix::Sink(), &c.crc);
    return c;
}

// Reports one tested entry; returns false when it is bad, and sets `*wrong`
// when its bytes do not match its CRC-32.
bool report_checked(const Options& o, const std::string& name, const Entry& e, const Checked& c,
                    bool* wrong) {
    if (progress)
        progress->done(e.size, entry_end(e));
    const std::string what = name + ": " + shown_path(e.path);
    if (c.status == Status::crc_mismatch) {
        say(what, crc_text(e.crc, c.crc));
        *wrong = true;
        return false;
    }
    if (c.status != Status::ok) {
        say(what, quarnix::status_text(c.status));
        *wrong = *wrong || c.status == Status::stream_short;
        return false;
    }
    if (o.verbose)
        std::printf("%s: ok\n", shown_path(e.path).c_str());
    return true;
}

int test_archive(const Options& o, const std::string& name, Members& members) {
    const std::unique_ptr<Archive> archive = open_archive(name, o.recover);
    if (!archive)
        return 2;
    show_total(name, *archive);
    // A large entry is decoded on as many threads as --jobs allows.
    archive->set_jobs(o.jobs);
    bool bad = false, wrong = false, skipped = false;
    uint64_t ended_at = 0;
    Status status;
    if (name == "-" || o.jobs == 1) {
        // Front to back, each entry as the walk meets it.
        status = archive->for_each_entry(
            [&](const Entry& e) {
                if (members.match(e.path))
                    bad = !report_checked(o, name, e, check(*archive, e), &wrong) || bad;
                return true;
            },
            &ended_at, walk_options(o.recover, name, &skipped, true));
    } else {
        std::vector<Entry> entries;
        // Each stretch skipped and each finding, with the number of entries
        // before it: named in its place among them.
        std::vector<std::pair<size_t, std::string>> skips;
        quarnix::WalkOptions walk = walk_options(o.recover, name, &skipped);
        walk.on_skip = [&](uint64_t from, uint64_t to) {
            skips.emplace_back(entries.size(), skip_text(from, to));
            skipped = true;
        };
        walk.on_finding = [&](const quarnix::Finding& f) {
            skips.emplace_back(entries.size(), finding_text(f));
            skipped = skipped || f.kind != quarnix::Finding::count_differs;
        };
        status = archive->for_each_entry(
            [&](const Entry& e) {
                if (members.match(e.path))
                    entries.push_back(e);
                return true;
            },
            &ended_at, walk);
        std::vector<Checked> results(entries.size());
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next++) < entries.size();)
                results[i] = check(*archive, entries[i]);
        };
        const unsigned processors = std::thread::hardware_concurrency();
        const size_t threads = o.jobs > 0 ? o.jobs : processors > 0 ? processors : 1;
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads && t < entries.size(); ++t) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
        for (std::thread& t : pool)
            t.join();
        size_t skip = 0;
        for (size_t i = 0; i <= entries.size(); ++i) {
            for (; skip < skips.size() && skips[skip].first == i; ++skip)
                say(name, skips[skip].second);
            if (i < entries.size())
                bad = !report_checked(o, name, entries[i], results[i], &wrong) || bad;
        }
    }
    const int ended = walk_result(name, status, ended_at, skipped, members);
    // Bytes that are not what was packed make the archive unusable as it is.
    return std::max({ended, wrong ? 2 : 0, bad ? 1 : 0});
}

}  // namespace

int run_test(const Options& o) {
    if (o.operands.empty())
        return usage_error("test takes an ARCHIVE and any MEMBERs");
    std::vector<std::string> wanted;
    if (!command_members(o, 1, &wanted))
        return 2;
    Members members(wanted, o.excludes);
    const int status = test_archive(o, o.operands[0], members);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        say("standard output", output_error());
        return 2;
    }
    return status;
}
