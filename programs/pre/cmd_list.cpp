// pre list: one line per entry and the totals, or a JSON array.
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

// Lists in one walk: a row is printed as its entry is met and only the totals are kept. A usage,
// input or output failure returns 2; otherwise walk_result turns the walk's end into the exit
// status.
int run_list(const Options& o) {
    if (o.operands.empty())
        return usage_error("list takes an ARCHIVE and any MEMBERs");
    const std::string& name = o.operands[0];
    std::vector<std::string> wanted;
    if (!command_members(o, 1, &wanted))
        return 2;
    const std::unique_ptr<Archive> archive = open_archive(name, o.recover);
    if (!archive)
        return 2;
    Members members(wanted, o.excludes);
    uint64_t entries = 0, total = 0, packed_total = 0;
    // Written once something is known to be listed: a walk past damage
    // tells a file of another kind only once it has looked through it.
    bool headed = false;
    // Called for each entry met, before the member test, and once more after the walk; `headed`
    // lets only the first call print. A listing where no MEMBER matches therefore still gets its
    // heading and totals.
    auto heading = [&] {
        if (headed)
            return;
        headed = true;
        if (o.names)
            return;
        if (o.json)
            std::fputs("[", stdout);
        else
            std::printf("%10s  %-6s  %10s  %4s  %-8s  %s\n%s\n", "Length", "Method", "Size", "Cmpr",
                        "CRC-32", "Name", "----------  ------  ----------  ----  --------  ----");
    };
    uint64_t ended_at = 0;
    bool skipped = false;
    const Status status = archive->for_each_entry(
        [&](const Entry& e) {
            heading();
            if (!members.match(e.path))
                return true;
            // A compressed_size of 0 marks a stored entry, which takes up its full size: size 500
            // with compressed_size 0 counts as 500 here, while the JSON keeps the 0.
            const uint64_t packed = e.compressed_size ? e.compressed_size : e.size;
            const std::string path = e.path_length <= quarnix::kMostHeldPath
                                         ? typed_path(e.path)
                                         : "(a path too long to show)";
            if (o.names) {
                // The bytes as stored, each separator the one typed: a script
                // takes them as they are, "--null" for names with line ends.
                std::fputs(path.c_str(), stdout);
                std::fputc(o.null ? '\0' : '\n', stdout);
            } else if (o.json) {
                // The comma goes before an object, not after it, and only when `entries` is
                // already above 0. So the count must rise after the row is printed, or the array
                // would open with a comma.
                std::printf("%s\n  {\"path\": %s, \"method\": \"%s\", \"size\": %" PRIu32
                            ", \"compressed_size\": %" PRIu32 ", \"crc\": %" PRIu32
                            ", \"offset\": %" PRIu64 "}",
                            entries ? "," : "", json_string(path).c_str(),
                            e.compressed_size ? "lzss" : "stored", e.size, e.compressed_size, e.crc,
                            e.offset);
            } else {
                std::printf("%10" PRIu32 "  %-6s  %10" PRIu64 "  %4s  %08" PRIx32 "  %s\n", e.size,
                            e.compressed_size ? "LZSS" : "Stored", packed,
                            saved(e.size, packed).c_str(), e.crc, shown(path).c_str());
            }
            // Reached only by matching entries, so the totals cover the selection and not the
            // whole archive. The 32-bit sizes are added up in 64 bits.
            ++entries;
            total += e.size;
            packed_total += packed;
            return true;
        },
        &ended_at, walk_options(o.recover, name, &skipped));
    // Must come before the heading() below: a file of another kind then leaves standard output
    // empty, where --json would otherwise print an empty array for it. Any other status still gets
    // its closing lines, so the array is ended even after damage.
    if (status == Status::not_an_archive && !headed)
        return walk_result(name, status, ended_at, skipped, members);
    heading();
    if (o.names) {
    } else if (o.json) {
        // With no entry the opening bracket is still on its line, which gives "[]"; otherwise the
        // bracket closes on a line of its own.
        std::fputs(entries ? "\n]\n" : "]\n", stdout);
    } else {
        std::printf("----------          ----------  ----            ----\n");
        std::printf("%10" PRIu64 "          %10" PRIu64 "  %4s            %" PRIu64 " %s\n", total,
                    packed_total, saved(total, packed_total).c_str(), entries,
                    entries == 1 ? "entry" : "entries");
    }
    // Output is buffered, so a full disk may show only at this flush; ferror also finds a write
    // that failed earlier. Either one overrides the walk's own result.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        say("standard output", output_error());
        return 2;
    }
    return walk_result(name, status, ended_at, skipped, members);
}
