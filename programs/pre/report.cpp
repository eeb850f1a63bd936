// What pre says while it works.
#include "report.h"

#include <cstdio>

#include "output_queue.h"
#include "platform/platform.h"

Progress* progress = nullptr;

Progress::Progress(bool wanted)
    : shown_(wanted && quarnix::platform_stderr_is_terminal()),
      start_(quarnix::platform_milliseconds()),
      last_(start_) {}

void Progress::done(uint64_t bytes) {
    ++entries_;
    bytes_ += bytes;
    if (!shown_)
        return;
    const uint64_t now = quarnix::platform_milliseconds();
    if (now - start_ >= 1000 && now - last_ >= 100) {
        last_ = now;
        std::fprintf(stderr, "\rpre: %llu entries, %.1f MB   ",
                     static_cast<unsigned long long>(entries_), static_cast<double>(bytes_) / 1e6);
        std::fflush(stderr);
        drawn_ = true;
    }
}

void Progress::end() {
    if (drawn_)
        std::fputc('\n', stderr);
    drawn_ = false;
}

void say(const std::string& what, const std::string& reason) {
    if (output_queue)
        output_queue->drain();
    if (progress)
        progress->end();
    std::fprintf(stderr, "pre: %s: %s\n", what.c_str(), reason.c_str());
}

void complain(const std::string& text) {
    if (output_queue)
        output_queue->drain();
    if (progress)
        progress->end();
    std::fprintf(stderr, "pre: %s\n", text.c_str());
}

std::string end_text(quarnix::Status status, uint64_t offset) {
    std::string text = quarnix::status_text(status);
    if (status == quarnix::Status::damaged || status == quarnix::Status::path_not_terminated)
        text += " (the entry at offset " + std::to_string(offset) + ")";
    return text;
}

std::string crc_text(uint32_t stored, uint32_t computed) {
    char text[80];
    std::snprintf(text, sizeof text, "wrong CRC-32 (stored 0x%08lx, computed 0x%08lx)",
                  static_cast<unsigned long>(stored), static_cast<unsigned long>(computed));
    return text;
}

std::string skip_text(uint64_t from, uint64_t to) {
    return "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
           " skipped: no entry can be read there";
}

quarnix::WalkOptions walk_options(bool recover, const std::string& name, bool* skipped) {
    quarnix::WalkOptions options;
    options.recover = recover;
    options.on_skip = [name, skipped](uint64_t from, uint64_t to) {
        say(name, skip_text(from, to));
        *skipped = true;
    };
    return options;
}

bool report_unmatched(const std::string& name, const Members& members) {
    bool missing = false;
    for (const std::string& member : members.unmatched()) {
        say(name + ": " + member, "not found in the archive");
        missing = true;
    }
    return missing;
}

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
