// Stops by SIGINT, SIGTERM and SIGHUP, end to end: each program waits for
// the signal at its test pause point (after N entries), or is stopped while
// it waits for a pipe. It ends by that signal; what was put in place before
// stays whole, and nothing is left cut short or under a temporary name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "programs.h"
#include "sandbox.h"
#include "texts.h"

namespace {

using Tree = std::map<std::string, std::string>;

// The archive the extraction cases use, in order: names and contents; the
// text is compressed, the rest stored.
std::vector<std::pair<std::string, std::string>> contents() {
    return {{"a", "alpha"},
            {"d/b", rows_of(4000)},
            {"d/c", noise_of(1 << 20)},
            {"e/big", rows_of(6 << 20)},
            {"e/f", noise_of(3 << 20)},
            {"g", "gamma"}};
}

std::vector<TestEntry> test_entries() {
    std::vector<TestEntry> entries;
    for (const auto& [path, data] : contents()) {
        const bool packed = path == "d/b" || path == "e/big";
        TestEntry e = packed ? compressed(path, data, 1) : stored(path, data);
        e.crc = crc_of(data);
        entries.push_back(e);
    }
    return entries;
}

std::string image() {
    return build_archive(test_entries());
}

// What a stopped extraction must leave: the first `kept` entries whole;
// any later entry present only whole (a worker may have put it in place
// and reported it before the stop was seen); no other file, no temporary
// file. Returns how many entries stand.
size_t expect_whole(const Sandbox& box, size_t kept) {
    const auto entries = contents();
    std::map<std::string, std::string> wanted(entries.begin(), entries.end());
    size_t standing = 0;
    for (const auto& [name, content] : box.tree()) {
        if (name.back() == '/')
            continue;
        EXPECT_EQ(name.find(".quarnix-"), std::string::npos) << "a temporary file: " << name;
        const auto w = wanted.find(name);
        if (w == wanted.end()) {
            ADD_FAILURE() << "not an entry: " << name;
            continue;
        }
        EXPECT_TRUE(content == w->second) << name << " is cut short or wrong: " << content.size()
                                          << " of " << w->second.size() << " bytes";
        ++standing;
    }
    for (size_t i = 0; i < kept; ++i)
        EXPECT_EQ(read_file(box.path(entries[i].first)) == entries[i].second, true)
            << entries[i].first << " is not in place";
    return standing;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// quarnix, stopped after its third entry: it ends by the signal with the
// listing of what stands, and the entries listed stay.
TEST(Stop, QuarnixEndsByTheSignalLeavingWhatItListed) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    for (int sig : kSignals) {
        SCOPED_TRACE(sig);
        Sandbox box;
        box.put("a.pre", image());
        RunLimits limits;
        limits.environment = {"QUARNIX_TEST_PAUSE_AFTER=3"};
        limits.stop_signal = sig;
        const RunResult r = box.run({box.arg("a.pre")}, limits);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.err, "quarnix: paused after 3 entries\n");
        EXPECT_EQ(r.out.rfind(banner() + archive_line(box.arg("a.pre")) + "\t-File: a\n", 0), 0u)
            << r.out;
        EXPECT_EQ(r.out.find("Press any key"), std::string::npos);
        const size_t standing = expect_whole(box, 3);
        EXPECT_EQ(count(r.out, "\t-File: "), standing);
    }
}

// pre extract, stopped after its third entry, from a file.
TEST(Stop, PreExtractEndsByTheSignalLeavingWhatItExtracted) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    for (int sig : kSignals) {
        SCOPED_TRACE(sig);
        Sandbox box;
        box.put("a.pre", image());
        RunLimits limits;
        limits.environment = {"QUARNIX_TEST_PAUSE_AFTER=3"};
        limits.stop_signal = sig;
        const RunResult r = box.run_tool(pre_program(), {"extract", "-v", "a.pre"}, limits);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.err, "pre: paused after 3 entries\n");
        const size_t standing = expect_whole(box, 3);
        EXPECT_EQ(count(r.out, "\n"), standing) << r.out;
    }
}

// A signal ignored when pre started (nohup's SIGHUP) stays ignored: the
// SIGHUP sent first does nothing, and the SIGINT after it stops pre.
TEST(Stop, ASignalIgnoredAtTheStartStaysIgnored) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    Sandbox box;
    box.put("a.pre", image());
    RunLimits limits;
    limits.environment = {"QUARNIX_TEST_PAUSE_AFTER=3"};
    limits.ignored_signals = {SIGHUP};
    limits.first_signal = SIGHUP;
    limits.stop_signal = SIGINT;
    const RunResult r = box.run_tool(pre_program(), {"extract", "a.pre"}, limits);
    EXPECT_EQ(r.status, 128 + SIGINT);
    expect_whole(box, 3);
}

// From a pipe that holds only part of the archive and stays open, pre waits
// in a read in the middle of an entry (which it reads to its end before it
// makes its file, as it knows a file's end): the stop ends that wait, and
// those before it stay.
TEST(Stop, PreExtractWaitingForAPipeEndsAtTheSignal) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    const std::string whole = image();
    // The pipe holds the first four entries and half of the fifth's data.
    TestArchive layout;
    layout.entries = test_entries();
    const size_t cut = entry_offsets(layout)[4] + 16 + 4 + (3 << 20) / 2;
    for (int sig : kSignals) {
        SCOPED_TRACE(sig);
        Sandbox box;
        RunLimits limits;
        limits.stdin_bytes = whole.substr(0, cut);
        limits.stop_signal = sig;
        limits.stop_when_exists = "e/big";
        const RunResult r = box.run_tool(pre_program(), {"extract", "-"}, limits);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(expect_whole(box, 4), 4u);
    }
}

// From a pipe that holds the whole archive, stopped after its last entry,
// once every byte came through: a stop still reaches a program that has
// waited for a pipe before.
TEST(Stop, PreExtractReachesTheStopAfterWaitingForAPipe) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    Sandbox box;
    RunLimits limits;
    limits.stdin_bytes = image();
    limits.close_stdin_when_fed = true;
    limits.environment = {"QUARNIX_TEST_PAUSE_AFTER=6"};
    limits.stop_signal = SIGINT;
    const RunResult r = box.run_tool(pre_program(), {"extract", "-"}, limits);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.err, "pre: paused after 6 entries\n");
    EXPECT_EQ(expect_whole(box, 6), 6u);
}

// prepack writing to a FIFO that nobody reads waits in a write: the stop
// ends that wait, and its temporary file goes.
TEST(Stop, PrepackWaitingToWriteAFifoEndsAtTheSignal) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    Sandbox box;
    box.put("src/big", noise_of(2 << 20));
    box.make_dir("tmp");
    ASSERT_EQ(mkfifo(box.path("out.fifo").c_str(), 0600), 0);
    // A reader that never reads, so that the writer's open returns.
    const int reader = open(box.path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RunLimits limits;
    limits.environment = {"TMPDIR=" + box.path("tmp")};
    limits.stop_signal = SIGINT;
    limits.stop_when_exists = "tmp";
    const RunResult r = box.run_tool(prepack_program(), {"-0", "out.fifo", "src"}, limits);
    close(reader);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(box.path("tmp"))) << "a temporary file is left";
}

// prepack and pre create, stopped after their second entry: no archive, the
// one that stood at its path unchanged, no temporary file.
TEST(Stop, PackingEndsByTheSignalLeavingNoArchive) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    struct Caller {
        std::string program;
        std::vector<std::string> command;
        std::string name;
    };
    const std::vector<Caller> callers = {{prepack_program(), {}, "prepack"},
                                         {pre_program(), {"create"}, "pre"}};
    for (const Caller& caller : callers) {
        for (int sig : kSignals) {
            SCOPED_TRACE(caller.name + " " + std::to_string(sig));
            Sandbox box;
            box.put("src/a", "alpha");
            box.put("src/b", rows_of(5000));
            box.put("src/big", noise_of(4 << 20));
            box.put("src/c", "gamma");
            box.put("out.pre",
                    build_archive(std::vector<TestEntry>{stored("before", "the archive before")}));
            RunLimits limits;
            limits.environment = {"QUARNIX_TEST_PAUSE_AFTER=2"};
            limits.stop_signal = sig;
            std::vector<std::string> args = caller.command;
            args.insert(args.end(), {"-1", "out.pre", "src"});
            const RunResult r = box.run_tool(caller.program, args, limits);
            EXPECT_EQ(r.status, 128 + sig);
            EXPECT_EQ(r.err, caller.name + ": paused after 2 entries\n");
            EXPECT_EQ(box.tree(), (Tree{{"src/", ""}}));
        }
    }
}

}  // namespace
