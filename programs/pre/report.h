// What pre says while it works: one-line messages and the progress line.
#pragma once

#include <cstdint>
#include <string>

#include "members.h"
#include "quarnix/archive.h"
#include "quarnix/status.h"

// One status line on standard error while long work goes on: entries and
// bytes done and, where the archive's length is known, how far into it the
// work is and the percent, rewritten at most ten times a second, shown only
// on a terminal, only after the first second. Any message finishes it first.
class Progress {
  public:
    explicit Progress(bool wanted);
    ~Progress() { end(); }
    // The archive's length in bytes, once known; 0 (a stream): none is shown.
    void set_total(uint64_t archive_length) { total_ = archive_length; }
    // Counts one entry of `bytes` that ends at offset `through` of the
    // archive; redraws the line when it is due.
    void done(uint64_t bytes, uint64_t through);
    // Ends the line drawn, if any.
    void end();

  private:
    bool shown_;
    bool drawn_ = false;
    uint64_t start_, last_;
    uint64_t entries_ = 0, bytes_ = 0;
    uint64_t total_ = 0, through_ = 0;
};

// The offset of the archive just past the data of `e`.
uint64_t entry_end(const quarnix::Entry& e);

// Sets the progress line's total to the length of `archive`, unless it is
// read from standard input, whose length is not known before its end.
void show_total(const std::string& name, const quarnix::Archive& archive);

// The run's progress line, if any: set by main, counted by the commands.
extern Progress* progress;

// Writes "pre: WHAT: REASON" to standard error, ending the progress line first.
void say(const std::string& what, const std::string& reason);

// The system's words for a failed write to standard output through stdio
// (errno), e.g. "No space left on device"; "write failed" when it has none.
std::string output_error();

// Writes "pre: TEXT" to standard error, ending the progress line first: a
// refusal that names nothing.
void complain(const std::string& text);

// What a walk that ended early with `status` says, with the entry's
// `offset` where it helps.
std::string end_text(quarnix::Status status, uint64_t offset);

// What a wrong CRC-32 says: "wrong CRC-32 (stored 0x..., computed 0x...)".
std::string crc_text(uint32_t stored, uint32_t computed);

// What a stretch [from, to) that no entry could be read from says:
// "bytes FROM-LAST skipped: no entry can be read there".
std::string skip_text(uint64_t from, uint64_t to);

// What a Finding of the walk says, after "pre: NAME: ".
std::string finding_text(const quarnix::Finding& finding);

// Says `finding` of the archive `name` on one line; returns whether it is
// damage. A count that disagrees is said only with `notes`.
bool say_finding(const std::string& name, const quarnix::Finding& finding, bool notes);

// The walk's options for a command: past damage unless `recover` is false,
// each stretch named at once as "pre: NAME: bytes ... skipped: ..." and each
// Finding as say_finding says it (with `notes`), `*skipped` set by each that
// is damage.
quarnix::WalkOptions walk_options(bool recover, const std::string& name, bool* skipped,
                                  bool notes = false);

// Names each member of `members` that matched no entry of the archive
// `name`; returns whether any did not.
bool report_unmatched(const std::string& name, const Members& members);

// How a read-only walk of the archive `name` ends: 2 when it ended early
// with `status` (said with `ended_at`) or skipped a stretch, else 1 when a
// member of `members` matched no entry (each named), else 0.
int walk_result(const std::string& name, quarnix::Status status, uint64_t ended_at, bool skipped,
                const Members& members);
