// The command line and the run, seen from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <filesystem>
#include <fstream>

#include "archive_builder.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// A one-entry archive and what its listing looks like.
const std::string kArchive = build_archive({stored("hello.txt", "hello", 0x1234ABCD)});
// The CRC and the length, five for "hello", must stay in step with kArchive, since most tests
// below compare whole outputs with this text.
const std::string kListing = file_lines("hello.txt", 0x1234ABCD) + stored_lines(5);

TEST(Run, WithoutArgumentsPrintsTheUsageAndPauses) {
    Sandbox box;
    RunResult r = box.run({});
    // The text is written out in full here, whereas the other tests take the opening lines from
    // banner().
    EXPECT_EQ(r.out,
              "Quarnix v1.0\n"
              "Not enough arguments given!\n\n"
              "To use this program properly, call it followed by a list of\n"
              "files to be processed. To get help, call it with the -h switch\n" +
                  Platform::pause_text());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(box.tree().empty());
}

TEST(Run, OnlyAnOutputDirectory) {
    Sandbox box;
    box.make_dir("out");
    RunResult r = box.run({"-o", "out"});
    EXPECT_EQ(r.out, banner() + Platform::pause_text());
    EXPECT_EQ(r.status, 0);
    // A directory appears in the tree as a name ending in '/' with empty contents. Archives placed
    // with put() are left out, so what remains is the directories and what the run wrote.
    EXPECT_EQ(box.tree(), (Tree{{"out/", ""}}));
}

TEST(Run, ExtractsEveryArchiveBelowTheOutputDirectory) {
    Sandbox box;
    box.make_dir("out");
    box.put("one.pre", kArchive);
    box.put("two.pre", build_archive({stored("sub/two.txt", "two")}));
    // Output directories also move the place where relative archive names are looked up, so
    // box.arg() is used to give names that still reach the box's own files after -o.
    RunResult r = box.run({"-o", "out", box.arg("one.pre"), box.arg("two.pre")});
    EXPECT_EQ(r.out, banner() + archive_line(box.arg("one.pre")) + kListing +
                         archive_line(box.arg("two.pre")) + file_lines("sub/two.txt") +
                         stored_lines(3) + Platform::pause_text());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.tree(), (Tree{{"out/", ""},
                                {"out/hello.txt", "hello"},
                                {"out/sub/", ""},
                                {"out/sub/two.txt", "two"}}));
}

TEST(Run, RelativeOperandsNestAndArchivePathsFollowTheOutputRoot) {
    Sandbox box;
    box.make_dir("a/b");
    box.put("a/b/x.pre", kArchive);
    box.put("x.pre", build_archive({stored("wrong.txt", "not this one")}));
    // The second -o is resolved inside the first, giving a/b, and "x.pre" is then opened there.
    // The archive of the same name at the top is a decoy: had it been opened, wrong.txt would show
    // up in the listing and the tree.
    RunResult r = box.run({"-o", "a", "-o", "b", "x.pre"});
    EXPECT_EQ(r.out, banner() + archive_line("x.pre") + kListing + Platform::pause_text());
    EXPECT_EQ(box.tree(), (Tree{{"a/", ""}, {"a/b/", ""}, {"a/b/hello.txt", "hello"}}));
}

TEST(Run, ASwitchIsJudgedByItsSecondCharacterOnly) {
    Sandbox box;
    box.put("x.pre", kArchive);
    // "-oops" is -o; its operand is the archive, which is no directory.
    RunResult r = box.run({"-oops", "x.pre"});
    // The failed -o does not stop the run, so the pause still comes. No archive follows it, hence
    // no line about one not being extracted.
    EXPECT_EQ(r.out,
              banner() + "Could not enter output directory x.pre!\n" + Platform::pause_text());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(box.tree().empty());
}

TEST(Run, AnOperandMayBeginWithADash) {
    Sandbox box;
    box.make_dir("-dir");
    box.put("x.pre", kArchive);
    // Whatever follows -o is taken as its operand without being looked at as a switch, otherwise
    // "-dir" would end the run as an invalid one.
    RunResult r = box.run({"-o", "-dir", box.arg("x.pre")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.tree(), (Tree{{"-dir/", ""}, {"-dir/hello.txt", "hello"}}));
}

TEST(Run, AnInvalidSwitchEndsTheRunAtOnceWithoutThePause) {
    // Each of these fails on its second character: 'O' differs from 'o' in case, "-" has none,
    // "--o" has a second dash, and "-ho" has 'h' even though an 'o' follows.
    for (const std::string sw : {"-h", "-O", "-", "-x", "--o", "-ho"}) {
        SCOPED_TRACE(sw);
        Sandbox box;
        box.put("x.pre", kArchive);
        box.put("y.pre", build_archive({stored("never.txt", "no")}));
        RunResult r = box.run({"x.pre", sw, "y.pre", "-o"});
        // The number is the argument's position counted from one, so the switch after x.pre is 2.
        // Nothing beyond it is looked at: y.pre is not listed, and the final -o does not add a
        // complaint about its missing operand.
        EXPECT_EQ(r.out, banner() + archive_line("x.pre") + kListing +
                             "Invalid program switch (2): " + sw + "!\n");
        EXPECT_EQ(r.status, 1);
        // Arguments are handled in order, so the archive before the bad switch has already been
        // extracted and its file stays.
        EXPECT_EQ(box.tree(), (Tree{{"hello.txt", "hello"}}));
    }
}

TEST(Run, AMissingOperandEndsTheRunWithoutThePause) {
    Sandbox box;
    box.put("x.pre", kArchive);
    RunResult r = box.run({"x.pre", "-o"});
    // The archive before the switch is processed in full first: the missing operand is found only
    // when the run reaches -o.
    EXPECT_EQ(r.out, banner() + archive_line("x.pre") + kListing +
                         "Missing output directory after switch (2): -o!\n");
    EXPECT_EQ(r.status, 1);
}

// An -o that cannot be entered (missing, or a file) leaves nothing written
// into a directory the user did not name: each archive after it is named and
// not extracted, until an -o is entered again.
TEST(Run, AnOutputDirectoryThatCannotBeEnteredWritesNothingUntilOneIs) {
    Sandbox box;
    box.put("x.pre", kArchive);
    box.put("file", "not a directory");
    box.make_dir("out");
    const std::string not_extracted =
        "\tNot extracted: the output directory could not be entered!\n";
    const std::string x = box.arg("x.pre");
    // The three uses of x separate the cases: after a name that does not exist, after a name that
    // is a file, and after a directory that can be entered. A failed -o does not shift the
    // starting point, so "out" is still found at the top of the box.
    RunResult r = box.run({"-o", "missing", x, "-o", "file", x, "-o", "out", x});
    EXPECT_EQ(r.out, banner() + "Could not enter output directory missing!\n" + archive_line(x) +
                         not_extracted + "Could not enter output directory file!\n" +
                         archive_line(x) + not_extracted + archive_line(x) + kListing +
                         Platform::pause_text());
    // The later success does not clear the earlier failures from the status.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(box.tree(), (Tree{{"out/", ""}, {"out/hello.txt", "hello"}}));
}

TEST(Run, TheOutputRootStartsAtDriveCOrWhereTheProgramStarts) {
    Sandbox box;
    box.make_dir("elsewhere");
    // Where the program starts at drive C, the start directory has no effect and the archive must
    // lie at the top of the box. Elsewhere it must lie in the directory the program is started
    // from. The same prefix serves for the archive and for the extracted file, since both follow
    // the output root.
    const std::string start = Platform::starts_at_drive_c() ? "" : "elsewhere/";
    box.put(start + "x.pre", kArchive);
    RunLimits from;
    from.start_dir = "elsewhere";
    RunResult r = box.run({"x.pre"}, from);
    EXPECT_EQ(r.out, banner() + archive_line("x.pre") + kListing + Platform::pause_text());
    EXPECT_EQ(box.tree(), (Tree{{"elsewhere/", ""}, {start + "hello.txt", "hello"}}));
}

TEST(Run, WildcardsAreTheStartUpsBusiness) {
    Sandbox box;
    box.put("a.pre", kArchive);
    box.put("b.pre", build_archive({stored("b.txt", "b")}));
    // The second pattern matches nothing. Even where wildcards are expanded it reaches the program
    // unchanged, and is reported as a file that cannot be opened.
    RunResult r = box.run({"*.pre", "none*.x"});
    const std::string not_found = "\tCould not open this file, check to make sure it exists!\n";
    if (Platform::expands_wildcards()) {
        // The names arrive in the order the directory gives them.
        const std::string a = archive_line("a.pre") + kListing;
        const std::string b = archive_line("b.pre") + file_lines("b.txt") + stored_lines(1);
        const std::string tail = archive_line("none*.x") + not_found + Platform::pause_text();
        EXPECT_TRUE(r.out == banner() + a + b + tail || r.out == banner() + b + a + tail) << r.out;
        EXPECT_EQ(box.tree(), (Tree{{"hello.txt", "hello"}, {"b.txt", "b"}}));
    } else {
        // Without expansion both patterns are plain file names, and no files have those names,
        // although a.pre and b.pre are there.
        EXPECT_EQ(r.out, banner() + archive_line("*.pre") + not_found + archive_line("none*.x") +
                             not_found + Platform::pause_text());
        EXPECT_TRUE(box.tree().empty());
    }
}

TEST(Run, ArchivesThatCannotBeOpenedAreReportedAndTheRunGoesOn) {
    Sandbox box;
    box.make_dir("a-directory");
    box.put("x.pre", kArchive);
    // Three ways to fail an open: a name that does not exist, an empty name and a directory. The
    // empty argument still counts as an archive and gets its own line. The good archive comes last
    // to show that the run reached it.
    RunResult r = box.run({"missing.pre", "", "a-directory", "x.pre"});
    const std::string cannot = "\tCould not open this file, check to make sure it exists!\n";
    EXPECT_EQ(r.out, banner() + archive_line("missing.pre") + cannot + archive_line("") + cannot +
                         archive_line("a-directory") + cannot + archive_line("x.pre") + kListing +
                         Platform::pause_text());
    EXPECT_EQ(r.status, 2);
}

TEST(Run, TheSameArchiveTwiceIsExtractedTwice) {
    Sandbox box;
    box.put("x.pre", kArchive);
    // The second pass has to replace the hello.txt left by the first, and the listing is the same
    // both times.
    RunResult r = box.run({"x.pre", "x.pre"});
    EXPECT_EQ(r.out, banner() + archive_line("x.pre") + kListing + archive_line("x.pre") +
                         kListing + Platform::pause_text());
    EXPECT_EQ(box.tree(), (Tree{{"hello.txt", "hello"}}));
}

TEST(Run, AnArchiveTooLargeForTheFormatIsRefusedUnread) {
    Sandbox box;
    { std::ofstream(box.path("huge.pre")) << ""; }
    fs::resize_file(box.path("huge.pre"), 0x100000000ull);  // sparse: 4 GiB, one past the limit
    box.put("x.pre", kArchive);
    // 0x100000000 is 4294967296, while the largest length that fits in 32 bits is 4294967295. The
    // ordinary archive after it shows that the refusal does not end the run.
    RunResult r = box.run({"huge.pre", "x.pre"});
    EXPECT_EQ(r.out, banner() + archive_line("huge.pre") + "\tThis file is too large to load!\n" +
                         archive_line("x.pre") + kListing + Platform::pause_text());
    fs::remove(box.path("huge.pre"));
}

TEST(Run, AnArchiveLargerThanTheMemoryAtHandIsWalked) {
    // Sanitizers may reserve huge ranges of address space for themselves, which a limit like the
    // one below would not allow.
    if (Platform::is_windows() || Platform::is_sanitized())
        GTEST_SKIP() << "no address-space limit";
    Sandbox box;
    { std::ofstream(box.path("big.pre")) << ""; }
    fs::resize_file(box.path("big.pre"), 512u << 20);  // an empty archive, sparse
    box.put("x.pre", kArchive);
    RunLimits limits;
    // The limit is half of the file's 512 MiB, so the file cannot be held in memory or mapped in
    // one piece. Its zero bytes list no entries, so only its archive line is printed.
    limits.address_space = 256u << 20;
    RunResult r = box.run({"big.pre", "x.pre"}, limits);
    EXPECT_EQ(r.out, banner() + archive_line("big.pre") + archive_line("x.pre") + kListing +
                         Platform::pause_text());
    fs::remove(box.path("big.pre"));
}

TEST(Run, ArchivesThatCannotBeSizedOrReadWholeAreReported) {
    if (Platform::is_windows())
        GTEST_SKIP() << "FIFOs and sysfs are POSIX";
    Sandbox box;
    // A FIFO opens, but has no length to seek to.
    ASSERT_EQ(mkfifo(box.path("fifo.pre").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, and the program's own
    // open waits for a writer in turn. A separate thread lets the two meet. It writes nothing.
    std::thread writer([&] {
        int fd = open(box.path("fifo.pre").c_str(), O_WRONLY);
        if (fd >= 0)
            close(fd);
    });
    // sysfs files claim 4096 bytes and deliver a few.
    const std::string sysfs = "/sys/devices/system/cpu/online";
    const bool have_sysfs = fs::exists(sysfs);
    std::vector<std::string> args = {"fifo.pre"};
    // The path is added only where it exists, and the expected output below is extended under the
    // same condition.
    if (have_sysfs)
        args.push_back(sysfs);
    RunResult r = box.run(args);
    // If the program never opened the FIFO, the writer would still be blocked and join() would
    // hang. A non-blocking open for reading succeeds without a writer and releases it, so it has
    // to come before the join, and its descriptor is closed only afterwards.
    int unblock = open(box.path("fifo.pre").c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (unblock >= 0)
        close(unblock);
    std::string expected = banner() + archive_line("fifo.pre") + "\tCould not read this file!\n";
    if (have_sysfs)
        expected += archive_line(sysfs) + "\tCould not read this file!\n";
    EXPECT_EQ(r.out, expected + Platform::pause_text());
    EXPECT_EQ(r.status, 2);
}

}  // namespace

namespace {

// The README's sample listing is what the program prints for the sample
// archive, but for the path on its archive line and the pause's wording.
TEST(Run, TheReadmeShowsTheRealListing) {
    const std::string readme = read_file(README_PATH);
    const size_t heading = readme.find("## The listing");
    ASSERT_NE(heading, std::string::npos);
    // Four is the length of the fence with its newline, so `begin` is the first character of the
    // listing. The closing fence is searched for from there, so that the opening one is not found
    // again.
    const size_t begin = readme.find("```\n", heading) + 4;
    const size_t end = readme.find("```\n", begin);
    ASSERT_NE(end, std::string::npos);
    std::string shown = readme.substr(begin, end - begin);
    const std::string archive_prefix = "PRE File: ";
    const size_t line = shown.find(archive_prefix);
    ASSERT_NE(line, std::string::npos);
    Sandbox box;
    box.put("sample.pre", read_file(SAMPLE_ARCHIVE));
    const std::string arg = box.arg("sample.pre");
    // Only the path up to the end of its line is replaced. The newline stays, and the rest of the
    // listing is compared as the README has it.
    shown.replace(line, shown.find('\n', line) - line, archive_prefix + arg);
    const std::string pause = "Press any key to continue . . . \n";
    // The pause is replaced by position, so it must first be shown to be the very end of the text.
    // Otherwise the replacement would overwrite part of the listing and hide a difference.
    ASSERT_EQ(shown.substr(shown.size() - pause.size()), pause);
    shown.replace(shown.size() - pause.size(), pause.size(), Platform::pause_text());
    RunResult r = box.run({arg});
    EXPECT_EQ(r.out, shown);
    EXPECT_EQ(r.status, 0);
}

}  // namespace

namespace {

// The exit status says whether everything was listed and written.
TEST(Run, TheExitStatusTellsTheTruth) {
    struct Case {
        const char* what;
        std::string image;  // empty: no archive at all
        int status;
        RunLimits limits = {};
    };
    RunLimits full;
    // Opening /dev/full succeeds but each write to it fails as if the disk were full, so the
    // listing is lost although the archive itself is fine.
    full.stdout_to = "/dev/full";
    // In the stream that ends early, the flag byte 0x01 marks one literal, 'a', so it yields 1
    // byte where the entry declares 9. Its literal is split because "\x01a" would be read as a
    // single hex escape.
    const Case cases[] = {
        {"all written", kArchive, 0},
        {"a missing archive", "", 2},
        {"a damaged archive", kArchive.substr(0, kArchive.size() - 2), 2},
        {"a refused entry", build_archive({stored("../up", "x")}), 2},
        {"a stream that ends early",
         build_archive({raw_stream("s",
                                   std::string("\x01"
                                               "a",
                                               2),
                                   9)}),
         2},
        {"a listing that cannot be written", kArchive, 2, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        // With no file put in place, the same argument "t.pre" names a missing archive.
        if (!c.image.empty())
            box.put("t.pre", c.image);
        RunResult r = box.run({"t.pre"}, c.limits);
        EXPECT_EQ(r.status, c.status) << r.out;
    }
}

// Control bytes of a stored name are shown as cat -v shows them, never sent
// to the terminal; the file keeps its name.
TEST(Run, ControlBytesOfANameAreShownNotSent) {
    if (Platform::is_windows())
        GTEST_SKIP() << "Windows names hold no control bytes";
    Sandbox box;
    // The pieces are split where a hex escape is followed by 'b' or 'c', which would otherwise be
    // read as further hex digits. They add up to the ten bytes given as the length.
    const std::string name = std::string(
        "a\x01"
        "b\x1b[2J\x7f"
        "c\t",
        10);
    box.put("t.pre", build_archive({stored(name, "x", 0x11)}));
    RunResult r = box.run({"t.pre"});
    // A control byte is shown as '^' and the character whose code differs in bit 0x40: 0x01 gives
    // 'A', 0x1b gives '[', 0x7f gives '?' and the tab, 0x09, gives 'I'. The tabs that lay out the
    // listing are still sent as they are.
    EXPECT_EQ(r.out, banner() + archive_line("t.pre") + "\t-File: a^Ab^[[2J^?c^I\n" +
                         "\t\t-CRC: 0x00000011\n" + stored_lines(1) + Platform::pause_text());
    EXPECT_EQ(r.status, 0);
    // The file is looked up by the raw bytes of the name, which shows that the escaping affects
    // the listing alone.
    EXPECT_EQ(read_file(box.path(name)), "x");
}

}  // namespace
