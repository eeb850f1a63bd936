// pre, end to end: each command against archives built here, comparing the
// whole standard output, standard error, exit status and tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "programs.h"
#include "quarnix/version.h"
#include "sandbox.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Repeats a cycle of fifty numbered lines, 390 bytes long, so text(3000) holds the cycle more than
// seven times and gives a compressor something to work on. The same size always gives the same
// bytes, so tests call it again for the expected content instead of keeping a copy.
std::string text(size_t size) {
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "line " + std::to_string(i % 50) + "\n";
    // The loop stops at or just past size, so this cuts the last line short and makes the length
    // exact.
    t.resize(size);
    return t;
}

// The archive most cases use: stored and compressed entries, both
// separators, a duplicate.
std::vector<TestEntry> kEntries() {
    // The order and the content both matter to the tests: cat writes the two a.txt entries one
    // after the other, extraction leaves the later one on disk, and the list test spells out a
    // count of four. Adding or moving an entry means changing those expectations too.
    return {good_stored("a.txt", "alpha"), good_compressed("dir/b.txt", text(3000)),
            good_stored("dir\\sub\\c", "c"), good_stored("a.txt", "alpha again")};
}

// A stored path as pre shows it: with the system's own separator.
std::string typed(std::string path) {
    // Both separators are mapped, so "dir\\sub\\c" and "dir/b.txt" come out in one style whatever
    // the archive stores.
    for (char& c : path) {
        if (c == '/' || c == '\\')
            c = Platform::is_windows() ? '\\' : '/';
    }
    return path;
}

// Always eight digits, with leading zeros: 0x1f gives "0000001f". With the closing null that is
// nine bytes, well within the buffer.
std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

// The flag left puts the text at the left and the spaces after it: pad("LZSS", 6, true) gives
// "LZSS  ", while pad("7", 3) gives "  7". A string already as wide as the column is returned
// whole, never cut.
std::string pad(const std::string& s, size_t width, bool left = false) {
    if (s.size() >= width)
        return s;
    return left ? s + std::string(width - s.size(), ' ') : std::string(width - s.size(), ' ') + s;
}

// Builds the line that list should print from the entry's own fields, so the expected output
// follows whatever sizes and CRC the archive builder produced.
std::string list_line(const TestEntry& e) {
    // A compressed_size of 0 marks a stored entry, whose bytes take up their full uncompressed
    // size in the archive.
    const uint64_t packed = e.compressed_size ? e.compressed_size : e.uncompressed_size;
    // The subtraction is signed so that an entry that grew when packed gives a negative percentage
    // rather than a huge one. Division drops the fraction: 3000 bytes packed into 400 give 2600 *
    // 100 / 3000 = 86%. An empty entry is handled apart, because it would divide by zero.
    const std::string saved =
        e.uncompressed_size ? std::to_string((int64_t{e.uncompressed_size} - int64_t(packed)) *
                                             100 / int64_t{e.uncompressed_size}) +
                                  "%"
                            : "0%";
    return pad(std::to_string(e.uncompressed_size), 10) + "  " +
           pad(e.compressed_size ? "LZSS" : "Stored", 6, true) + "  " +
           pad(std::to_string(packed), 10) + "  " + pad(saved, 4) + "  " + hex(e.crc) + "  " +
           typed(e.path) + "\n";
}

// The dashes are 10, 6, 10, 4 and 8 wide, the same widths list_line pads to or prints, with two
// spaces between columns. A change to one needs the same change in the other.
const char kListHead[] =
    "    Length  Method        Size  Cmpr  CRC-32    Name\n"
    "----------  ------  ----------  ----  --------  ----\n";

TEST(Pre, ListShowsEveryEntryAndTheTotals) {
    Sandbox box;
    const std::vector<TestEntry> entries = kEntries();
    box.put("t.pre", build_archive(entries));
    RunResult r = pre(box, {"list", "t.pre"});
    std::string want = kListHead;
    uint64_t total = 0, packed = 0;
    for (const TestEntry& e : entries) {
        want += list_line(e);
        total += e.uncompressed_size;
        packed += e.compressed_size ? e.compressed_size : e.uncompressed_size;
    }
    // The total percentage is worked out from the summed sizes, not averaged over the entries.
    // There is no check for zero here because kEntries holds 5 + 3000 + 1 + 11 = 3017 bytes.
    want +=
        "----------          ----------  ----            ----\n" + pad(std::to_string(total), 10) +
        "          " + pad(std::to_string(packed), 10) + "  " +
        pad(std::to_string((int64_t(total) - int64_t(packed)) * 100 / int64_t(total)) + "%", 4) +
        "            4 entries\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Pre, ListAsJsonKeepsEveryName) {
    Sandbox box;
    // Valid UTF-8, a byte that is not, a quote, a backslash and a control byte.
    std::vector<TestEntry> entries = {good_stored("caf\xC3\xA9", "x"),
                                      good_stored(std::string("q\"\\\x01\xFF", 5), "y")};
    TestArchive archive;
    archive.entries = entries;
    // The offsets come from the builder's own layout of the same entries, so the JSON can be
    // checked without fixing any header size here.
    const std::vector<uint32_t> at = entry_offsets(archive);
    box.put("t.pre", build_archive(entries));
    RunResult r = pre(box, {"list", "--json", "t.pre"});
    EXPECT_EQ(r.out,
              "[\n  {\"path\": \"caf\xC3\xA9\", \"method\": \"stored\", \"size\": 1, "
              "\"compressed_size\": 0, \"crc\": " +
                  std::to_string(crc_of("x")) + ", \"offset\": " + std::to_string(at[0]) +
                  "},\n  {\"path\": \"q\\\"" + (Platform::is_windows() ? "\\\\" : "/") +
                  "\\u0001\xC3\xBF\", \"method\": \"stored\", \"size\": 1, "
                  "\"compressed_size\": 0, \"crc\": " +
                  std::to_string(crc_of("y")) + ", \"offset\": " + std::to_string(at[1]) +
                  "}\n]\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Pre, CommandsAgainstDamagedAndFaultyArchives) {
    TestArchive truncated;
    truncated.entries = {good_stored("one", "1"), good_stored("two", "22")};
    const std::vector<uint32_t> at = entry_offsets(truncated);
    // Cuts the archive ten bytes into the second entry, which leaves the first one complete and
    // readable.
    truncated.truncate_to = at[1] + 10;
    // The CRC is given by hand and does not match "data", so the content reads well and only the
    // checksum comparison fails.
    TestEntry wrong_crc = stored("bad", "data", 0x12345678);
    // The literal is split in two because "\x01a" would be read as the single byte 0x1A. The
    // stream is two bytes long but declares nine bytes of content, so it runs out before the
    // content is complete.
    TestEntry short_stream = raw_stream("short",
                                        std::string("\x01"
                                                    "a",
                                                    2),
                                        9);
    short_stream.crc = crc_of("a");
    const std::string damaged =
        ": damaged archive: an entry runs past its end (the entry at offset " +
        std::to_string(at[1]) + ")\n";
    // The stretch from the cut entry to the end of what is there, and how
    // much of the entries is missing.
    const uint64_t whole = build_archive(truncated.entries).size();
    const uint64_t cut = at[1] + 10;
    // Holds two messages: the skipped range, whose last byte is included (hence cut - 1), and the
    // early end, which brings its own "pre: t.pre" prefix. The cases add the prefix only for the
    // first.
    const std::string skipped = ": bytes " + std::to_string(at[1]) + "-" + std::to_string(cut - 1) +
                                " skipped: no entry can be read there\npre: t.pre: the archive "
                                "ends early, at byte " +
                                std::to_string(cut) + ": " + std::to_string(whole - cut) +
                                " bytes of its entries missing\n";
    // An empty image means that no archive is put in the sandbox.
    struct Case {
        const char* what;
        std::string image;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // Status 0 is success, 1 a member that was not found, and 2 a damaged or missing archive or a
    // wrong command line. The option cases have no archive on disk yet expect the complaint about
    // the option, so they also hold pre to checking its options before it opens the archive.
    const Case cases[] = {
        {"list of a truncated archive, past the damage",
         build_archive(truncated),
         {"list", "t.pre"},
         std::string(kListHead) + list_line(truncated.entries[0]) +
             "----------          ----------  ----            ----\n"
             "         1                   1    0%            1 entry\n",
         "pre: t.pre" + skipped,
         2},
        {"test of a truncated archive, past the damage",
         build_archive(truncated),
         {"test", "t.pre"},
         "",
         "pre: t.pre" + skipped,
         2},
        {"list of a truncated archive, ending at the damage",
         build_archive(truncated),
         {"list", "--no-recover", "t.pre"},
         std::string(kListHead) + list_line(truncated.entries[0]) +
             "----------          ----------  ----            ----\n"
             "         1                   1    0%            1 entry\n",
         "pre: t.pre" + damaged,
         2},
        {"test of a truncated archive, ending at the damage",
         build_archive(truncated),
         {"test", "--no-recover", "t.pre"},
         "",
         "pre: t.pre" + damaged,
         2},
        {"test with a wrong CRC",
         build_archive({good_stored("ok", "fine"), wrong_crc}),
         {"test", "-v", "t.pre"},
         "ok: ok\n",
         "pre: t.pre: bad: wrong CRC-32 (stored 0x12345678, computed 0x" + hex(crc_of("data")) +
             ")\n",
         2},
        {"test of a stream that ends early",
         build_archive({short_stream}),
         {"test", "t.pre"},
         "",
         "pre: t.pre: short: compressed data ended early\n",
         2},
        {"test of a good archive", build_archive(kEntries()), {"test", "t.pre"}, "", "", 0},
        {"cat of duplicates, in archive order",
         build_archive(kEntries()),
         {"cat", "t.pre", "a.txt"},
         "alphaalpha again",
         "",
         0},
        {"cat below a directory",
         build_archive(kEntries()),
         {"cat", "t.pre", "dir/sub"},
         "c",
         "",
         0},
        {"cat of a member not there",
         build_archive(kEntries()),
         {"cat", "t.pre", "nope"},
         "",
         "pre: t.pre: nope: not found in the archive\n",
         1},
        {"a missing archive",
         "",
         {"list", "missing.pre"},
         "",
         "pre: missing.pre: No such file or directory\n",
         2},
        {"an unknown command",
         "",
         {"frob", "t.pre"},
         "",
         "pre: unknown command 'frob'\nTry 'pre --help' for more information.\n",
         2},
        {"an unknown option",
         "",
         {"list", "--bogus", "t.pre"},
         "",
         "pre: list takes no option --bogus\nTry 'pre --help' for more information.\n",
         2},
        {"an unknown letter among others of an editing command",
         "",
         {"delete", "-vz", "t.pre", "a"},
         "",
         "pre: delete takes no option -z: a PRE archive is packed with its own LZSS; for "
         "another wrapper use a pipe (pre create - PATH... | gzip > ARCHIVE.gz)\n"
         "Try 'pre --help' for more information.\n",
         2},
        {"a letter that another editing command takes",
         "",
         {"delete", "-u", "t.pre", "a"},
         "",
         "pre: delete takes no option -u\nTry 'pre --help' for more information.\n",
         2},
        {"a long option that another editing command takes",
         "",
         {"rename", "--level=3", "t.pre", "a", "b"},
         "",
         "pre: rename takes no option --level\nTry 'pre --help' for more information.\n",
         2},
        {"a letter that another command takes, with its value",
         "",
         {"list", "-C", "d", "t.pre"},
         "",
         "pre: list takes no option -C\nTry 'pre --help' for more information.\n",
         2},
        {"a long option that another command takes, with its value",
         "",
         {"list", "--strip-components", "1", "t.pre"},
         "",
         "pre: list takes no option --strip-components\nTry 'pre --help' for more information.\n",
         2},
        {"a letter alone that another command takes",
         "",
         {"list", "-k", "t.pre"},
         "",
         "pre: list takes no option -k\nTry 'pre --help' for more information.\n",
         2},
        {"an option without its value",
         "",
         {"list", "t.pre", "-j"},
         "",
         "pre: option needs a value: -j\nTry 'pre --help' for more information.\n",
         2},
        {"cat without a member",
         build_archive(kEntries()),
         {"cat", "t.pre"},
         "",
         "pre: cat takes an ARCHIVE and at least one MEMBER\n"
         "Try 'pre --help' for more information.\n",
         2},
    };
    // Each case gets a sandbox of its own, so no archive or output is left over from the one
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        if (!c.image.empty())
            box.put("t.pre", c.image);
        RunResult r = pre(box, c.args);
        EXPECT_EQ(r.out, c.out);
        std::string err = r.err;
        // The text for a missing file comes from the operating system, so on Windows this case
        // ends after standard output has been compared.
        if (Platform::is_windows() && c.err.find("No such file") != std::string::npos)
            continue;  // the system's own words differ
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(Pre, ExtractSelectsMembersAndPatterns) {
    const std::string b = text(3000);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Tree tree;
        std::string err;
        int status;
    };
    // Directories are keys with a trailing slash and empty content. The entry stored with
    // backslashes lands in real nested directories, and a.txt holds the later duplicate.
    const Tree all = {{"a.txt", "alpha again"},
                      {"dir/", ""},
                      {"dir/b.txt", b},
                      {"dir/sub/", ""},
                      {"dir/sub/c", "c"}};
    // Empty args select the whole archive. Patterns are matched against the full path: "[ab].txt"
    // takes a.txt but not dir/b.txt. A name that matches nothing gives status 1, but the other
    // members are still extracted.
    const Case cases[] = {
        {"everything", {}, all, "", 0},
        {"a directory and what is below it",
         {"dir\\sub"},
         {{"dir/", ""}, {"dir/sub/", ""}, {"dir/sub/c", "c"}},
         "",
         0},
        {"a pattern", {"d*/*.txt"}, {{"dir/", ""}, {"dir/b.txt", b}}, "", 0},
        {"a set", {"[ab].txt"}, {{"a.txt", "alpha again"}}, "", 0},
        {"a member not there",
         {"a.txt", "zzz"},
         {{"a.txt", "alpha again"}},
         "pre: t.pre: zzz: not found in the archive\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.make_dir("out");
        box.put("t.pre", build_archive(kEntries()));
        std::vector<std::string> args = {"extract", "-C", "out", "t.pre"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = pre(box, args);
        // The cases give paths relative to the target directory, so "out/" is put before each. The
        // target itself is in the tree as well, while the expected tree leaves out t.pre.
        Tree want;
        for (const auto& [path, content] : c.tree)
            want["out/" + path] = content;
        want["out/"] = "";
        EXPECT_EQ(box.tree(), want);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(Pre, ExtractKeepsStripsAndRefuses) {
    Sandbox box;
    box.put("a.txt", "mine");
    box.put("t.pre", build_archive(kEntries()));
    // Both a.txt entries meet the existing file, so the notice appears twice. Keeping a file is
    // not a failure: the status stays 0.
    RunResult r = pre(box, {"extract", "-k", "-v", "t.pre", "a.txt"});
    EXPECT_EQ(
        r.err,
        "pre: t.pre: a.txt: exists, kept as it is\npre: t.pre: a.txt: exists, kept as it is\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.path("a.txt")), "mine");

    Sandbox strip;
    strip.make_dir("out");
    strip.put("t.pre", build_archive(kEntries()));
    // Dropping one leading component turns dir/b.txt into b.txt. The a.txt entries have nothing
    // left after that, so they are passed over without failing the run.
    r = pre(strip, {"extract", "--strip-components", "1", "-C", "out", "t.pre"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        strip.tree(),
        (Tree{{"out/", ""}, {"out/b.txt", text(3000)}, {"out/sub/", ""}, {"out/sub/c", "c"}}));

    // The harmless entry sits between the two refused ones, which shows that a refusal does not
    // stop the extraction; it only turns the status into 1. The last check looks for anything
    // written outside the sandbox.
    Sandbox hostile;
    hostile.put("t.pre", build_archive({good_stored("../up", "x"), good_stored("fine", "ok"),
                                        good_stored("/abs", "x")}));
    r = pre(hostile, {"extract", "t.pre"});
    EXPECT_EQ(r.err, "pre: t.pre: " + typed("../up") + ": unsafe path, not extracted\n" +
                         "pre: t.pre: " + typed("/abs") + ": unsafe path, not extracted\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(hostile.tree(), (Tree{{"fine", "ok"}}));
    EXPECT_TRUE(hostile.outside().empty());
}

// ARCHIVE "-" reads standard input, front to back, once.
TEST(Pre, ArchivesFromStandardInput) {
    Sandbox box;
    box.put("t.pre", build_archive(kEntries()));
    // Only standard input is redirected. The same settings serve each later run, which then reads
    // the archive from its start.
    RunLimits from_file;
    from_file.stdin_from = box.path("t.pre");
    const RunResult listed = pre(box, {"list", "t.pre"});
    RunResult r = pre(box, {"list", "-"}, from_file);
    EXPECT_EQ(r.out, listed.out);
    EXPECT_EQ(r.status, 0);
    box.make_dir("out");
    r = pre(box, {"extract", "-C", "out", "-"}, from_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(box.path("out/dir/b.txt")), text(3000));
    EXPECT_EQ(read_file(box.path("out/a.txt")), "alpha again");
    r = pre(box, {"test", "-v", "-"}, from_file);
    // One line for each entry in archive order, so the duplicate a.txt is reported twice.
    EXPECT_EQ(r.out, "a.txt: ok\n" + typed("dir/b.txt") + ": ok\n" + typed("dir/sub/c") +
                         ": ok\na.txt: ok\n");
    r = pre(box, {"cat", "-", "dir/b.txt"}, from_file);
    EXPECT_EQ(r.out, text(3000));
}

// pre create -C DIR . is prepack DIR: the very same archive.
TEST(Pre, CreateWritesPrepacksArchive) {
    Sandbox box;
    box.put("src/one.txt", text(5000));
    box.put("src/d/two", "two");
    // The archive from prepack is the reference for both comparisons below, so the test stops here
    // if it cannot be made.
    ASSERT_EQ(prepack(box, {"-q", "p.pre", "src"}).status, 0);
    RunResult r = pre(box, {"create", "-q", "-C", "src", "c.pre", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(box.path("c.pre")), read_file(box.path("p.pre")));
    // With "-" as the archive the bytes go to standard output, so -q matters less than that
    // nothing else may be mixed in: the output must equal the file byte for byte.
    r = pre(box, {"create", "-q", "-", "-C", "src", "."});
    EXPECT_EQ(r.out, read_file(box.path("p.pre")));
    r = pre(box, {"--version"});
    EXPECT_EQ(r.out, std::string("pre ") + QUARNIX_VERSION + "\n");
    r = pre(box, {"--help"});
    // rfind with position 0 can match only at the very start, so this checks the opening words and
    // leaves the rest of the help text free to change.
    EXPECT_EQ(r.out.rfind("Usage: pre COMMAND", 0), 0u);
    EXPECT_EQ(r.status, 0);
}

}  // namespace

namespace {

// Entries large enough to be decoded in pieces on several threads give the
// same bytes, lines and statuses on one thread and on eight.
TEST(PreLarge, TestAndCatOfLargeEntriesAreTheSameOnOneThreadAndOnEight) {
    // Numbers that repeat little: a stream of more than 4 MiB.
    std::string big;
    // A fixed generator, so the content is the same on every run; the unsigned product wraps
    // around at 32 bits by design. The first step gives x = 1103527590, and x >> 8 is 4310654. Bit
    // 0x100 is the lowest bit of that number, so even numbers are followed by a space and odd ones
    // by a newline.
    for (uint32_t x = 1; big.size() < (8u << 20);) {
        x = x * 1103515245u + 12345u;
        big += std::to_string(x >> 8) + (x & 0x100 ? "\n" : " ");
    }
    // Without this check, a better compressor could shrink the stream below the size the test is
    // about and the comparisons would still pass.
    ASSERT_GE(good_compressed("big.txt", big).compressed_size, 4u << 20);
    TestEntry wrong = good_compressed("wrong.txt", big);
    // Flipping one bit is certain to make the CRC differ while the stream stays whole, so the
    // mismatch shows only once all of the content has been decoded.
    wrong.crc ^= 1;
    TestEntry short_stream = good_compressed("short.txt", big);
    short_stream.data.resize(short_stream.data.size() - 100);
    // The recorded size must follow the cut. Otherwise the entry would claim bytes belonging to
    // whatever comes after it, and the fault would lie in the archive's layout instead of in the
    // stream.
    short_stream.compressed_size = static_cast<uint32_t>(short_stream.data.size());
    Sandbox box;
    box.put("t.pre", build_archive({good_compressed("big.txt", big), wrong, short_stream}));
    // test goes through the three entries in one run, while each cat takes a single entry, so that
    // a failure in one cannot hide the result of another.
    const std::vector<std::vector<std::string>> commands = {{"test", "-q", "t.pre"},
                                                            {"cat", "t.pre", "big.txt"},
                                                            {"cat", "t.pre", "wrong.txt"},
                                                            {"cat", "t.pre", "short.txt"}};
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> one = command, eight = command;
        // The option goes in right after the command name, ahead of the archive and member.
        one.insert(one.begin() + 1, {"--jobs", "1"});
        eight.insert(eight.begin() + 1, {"--jobs", "8"});
        const RunResult a = pre(box, one);
        const RunResult b = pre(box, eight);
        EXPECT_EQ(a.status, b.status) << command[0];
        EXPECT_EQ(a.err, b.err) << command[0];
        // A plain comparison, because EXPECT_EQ would print megabytes of text when it fails.
        EXPECT_TRUE(a.out == b.out) << command[0];
        // Agreement between the two runs does not prove the bytes right, so the intact entry is
        // also compared with its source.
        if (command.size() == 3 && command[2] == "big.txt") {
            EXPECT_TRUE(b.out == big);
        }
    }
}

}  // namespace
