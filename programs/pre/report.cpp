// What pre says while it works.
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_format.h"
#include "output_queue.h"
#include "platform/platform.h"

// Null when no progress is kept; the functions here test it before each use.
Progress* progress = nullptr;

// `last_` copies `start_`, so `start_` has to be declared before it in the class: members are
// initialised in the order of their declaration.
Progress::Progress(bool wanted)
    : shown_(wanted && quarnix::platform_stderr_is_terminal()),
      start_(quarnix::platform_milliseconds()),
      last_(start_) {}

void Progress::done(uint64_t bytes, uint64_t through) {
    ++entries_;
    bytes_ += bytes;
    // Keeps the furthest position, so an entry that lies before one already reported does not move
    // the share back.
    through_ = through > through_ ? through : through_;
    if (!shown_)
        return;
    const uint64_t now = quarnix::platform_milliseconds();
    // Nothing is drawn in the first second, then at most one line per 100 ms. With calls at 950,
    // 1000, 1050 and 1100 ms after the start, those at 1000 and 1100 draw.
    if (now - start_ >= 1000 && now - last_ >= 100) {
        last_ = now;
        std::fprintf(stderr, "\rpre: %llu entries, %.1f MB",
                     static_cast<unsigned long long>(entries_), static_cast<double>(bytes_) / 1e6);
        // A total of 0 means that the length is not known, and the share is left out. The share is
        // held at 100 when the position passes the total.
        if (total_ > 0) {
            const double share = through_ >= total_ ? 100.0
                                                    : 100.0 * static_cast<double>(through_) /
                                                          static_cast<double>(total_);
            std::fprintf(stderr, "; %.1f of %.1f MB of the archive, %.0f%%",
                         static_cast<double>(through_) / 1e6, static_cast<double>(total_) / 1e6,
                         share);
        }
        // The line is redrawn over itself from the carriage return; the spaces cover what a
        // slightly longer line left behind.
        std::fputs("   ", stderr);
        std::fflush(stderr);
        drawn_ = true;
    }
}

// A compressed size of 0 marks stored data, which take `size` bytes. With data at offset 100 and a
// size of 50, the end is 150 when stored and 120 when packed into 20 bytes.
uint64_t entry_end(const quarnix::Entry& e) {
    return e.data_offset + (e.compressed_size ? e.compressed_size : e.size);
}

// For standard input, "-", no total is set.
void show_total(const std::string& name, const quarnix::Archive& archive) {
    if (progress && name != "-")
        progress->set_total(archive.length());
}

// Ends the drawn line so that the next message starts on its own; a second call does nothing until
// a line is drawn again.
void Progress::end() {
    if (drawn_)
        std::fputc('\n', stderr);
    drawn_ = false;
}

// The order matters: queued standard output goes first, then the progress line is ended, and only
// then is the message written. Otherwise it could overtake earlier lines or land in the middle of
// the progress line.
void say(const std::string& what, const std::string& reason) {
    if (output_queue)
        output_queue->drain();
    if (progress)
        progress->end();
    std::fprintf(stderr, "pre: %s: %s\n", what.c_str(), reason.c_str());
}

// Must be called before anything else can change errno; an errno of 0 gives the general text.
std::string output_error() {
    const int error = errno;
    return error ? std::strerror(error) : "write failed";
}

void complain(const std::string& text) {
    if (output_queue)
        output_queue->drain();
    if (progress)
        progress->end();
    std::fprintf(stderr, "pre: %s\n", text.c_str());
}

// Only these two statuses get the offset added; for the others it is ignored.
std::string end_text(quarnix::Status status, uint64_t offset) {
    std::string text = quarnix::status_text(status);
    if (status == quarnix::Status::damaged || status == quarnix::Status::path_not_terminated)
        text += " (the entry at offset " + std::to_string(offset) + ")";
    return text;
}

std::string crc_text(uint32_t stored, uint32_t computed) {
    // The longest text is 53 characters and its end byte, so 80 is enough.
    char text[80];
    std::snprintf(text, sizeof text, "wrong CRC-32 (stored 0x%08lx, computed 0x%08lx)",
                  static_cast<unsigned long>(stored), static_cast<unsigned long>(computed));
    return text;
}

// `to` is the first byte after the gap, so 100 and 120 read "bytes 100-119". It must be greater
// than `from`.
std::string skip_text(uint64_t from, uint64_t to) {
    return "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
           " skipped: no entry can be read there";
}

// What `offset` and `value` hold depends on the kind: for count_differs `offset` is the number of
// entries found, for path_cut `value` is a length, and for most others both are positions.
std::string finding_text(const quarnix::Finding& f) {
    using quarnix::Finding;
    const std::string at = std::to_string(f.offset);
    const std::string entry = "the entry at offset " + at;
    switch (f.kind) {
        // Here `value` is where the entries should end: an offset of 900 and a value of 1000 give
        // 100 bytes missing.
        case Finding::truncated:
            return "the archive ends early, at byte " + at + ": " +
                   std::to_string(f.value - f.offset) +
                   (f.value - f.offset == 1 ? " byte" : " bytes") + " of its entries missing";
        case Finding::end_past_archive:
            return "the header ends the entries at byte " + std::to_string(f.value) +
                   ", past the archive's end at byte " + at;
        case Finding::past_end:
            return shown_path(f.path) + ": found at offset " + at +
                   ", past the end of the entries that the header gives (byte " +
                   std::to_string(f.value) + ")";
        case Finding::path_cut:
            return shown_path(f.path) + ": the path of " + entry + " ends " +
                   std::to_string(f.value) + (f.value == 1 ? " byte" : " bytes") +
                   " before its field does: cut short";
        case Finding::empty_path:
            return entry + " has an empty path, not used";
        case Finding::no_file_name:
            return shown_path(f.path) + ": the path of " + entry +
                   " ends in a separator and names no file for its bytes, not used";
        case Finding::weak_empty:
            return shown_path(f.path) + ": the empty entry at offset " + at +
                   " is kept, though damage follows it";
        case Finding::overrun:
            return shown_path(f.path) + ": the data of " + entry +
                   " are damaged and reach over the entry found at offset " +
                   std::to_string(f.value);
        case Finding::count_differs:
            return "the header counts " + std::to_string(f.value) + " entries, " + at +
                   " were found";
    }
    // Reached only for a kind that the switch does not list.
    return "damaged";
}

// A differing count alone is not damage: it is said only when `notes` asks for it, and the result
// is false either way.
bool say_finding(const std::string& name, const quarnix::Finding& finding, bool notes) {
    const bool damage = finding.kind != quarnix::Finding::count_differs;
    if (damage || notes)
        say(name, finding_text(finding));
    return damage;
}

// The callbacks keep their own copy of `name` but only the pointer `skipped`, so the flag must
// live until the walk is over. They only ever set it to true; the caller starts it at false.
quarnix::WalkOptions walk_options(bool recover, const std::string& name, bool* skipped,
                                  bool notes) {
    quarnix::WalkOptions options;
    options.recover = recover;
    options.on_skip = [name, skipped](uint64_t from, uint64_t to) {
        say(name, skip_text(from, to));
        *skipped = true;
    };
    options.on_finding = [name, skipped, notes](const quarnix::Finding& finding) {
        if (say_finding(name, finding, notes))
            *skipped = true;
    };
    return options;
}

// Names every missing member rather than stopping at the first.
bool report_unmatched(const std::string& name, const Members& members) {
    bool missing = false;
    for (const std::string& member : members.unmatched()) {
        say(name + ": " + member, "not found in the archive");
        missing = true;
    }
    return missing;
}

// Turns the end of a walk into an exit status, the worst case first: 2 for a failed walk or damage
// passed over, 1 for members not found, else 0.
int walk_result(const std::string& name, quarnix::Status status, uint64_t ended_at, bool skipped,
                const Members& members) {
    if (status != quarnix::Status::ok) {
        say(name, end_text(status, ended_at));
        return 2;
    }
    // A member may have been in what was skipped: none is named missing then.
    if (skipped)
        return 2;
    return report_unmatched(name, members) ? 1 : 0;
}
