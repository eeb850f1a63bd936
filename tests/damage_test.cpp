// pre against damaged archives, end to end: what is checked, what comes back,
// and which lines name what could not. Every case runs from the file and from
// standard input with the same expectations.
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "programs.h"
#include "sandbox.h"

namespace {

using Tree = std::map<std::string, std::string>;

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

std::string text(size_t size, int seed) {
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "entry " + std::to_string(seed) + " row " + std::to_string(i % 97) + "\n";
    t.resize(size);
    return t;
}

// Runs `args` with the archive named `name` ("t.pre"), or with "-" in its
// place and the archive on standard input.
RunResult run_pre(const Sandbox& box, std::vector<std::string> args, bool from_pipe) {
    RunLimits limits;
    if (from_pipe) {
        limits.stdin_from = box.path("t.pre");
        for (std::string& a : args) {
            if (a == "t.pre")
                a = "-";
        }
    }
    RunResult r = box.run_tool(pre_program(), args, limits);
    // The Windows program names paths with its own separator; the fixtures'
    // names hold no backslash of their own.
    if (Platform::is_windows())
        std::replace(r.err.begin(), r.err.end(), '\\', '/');
    return r;
}

// The name the messages give the archive.
std::string shown_name(bool from_pipe) {
    return from_pipe ? "-" : "t.pre";
}

// A sandbox holding the archive `image` as "t.pre" and an empty "out" to
// extract it to.
struct ArchiveBox : Sandbox {
    explicit ArchiveBox(const std::string& image) {
        put("t.pre", image);
        make_dir("out");
    }
};

// pre extract -C out t.pre in `box`, from the file or from a pipe.
RunResult extract_to_out(const Sandbox& box, bool from_pipe) {
    return run_pre(box, {"extract", "-C", "out", "t.pre"}, from_pipe);
}

// `image` with the 16 bytes of the header at `at` zeroed: that entry is lost.
std::string header_lost(std::string image, uint64_t at) {
    for (uint64_t i = at; i < at + 16; ++i)
        image[i] = '\0';
    return image;
}

TEST(Damage, AWrongCrcIsNamedByEachCommandAndTheBytesStay) {
    const std::string good = text(3000, 1), bad = text(2000, 2);
    std::vector<TestEntry> entries = with_true_crcs(
        {stored("ok", "fine"), compressed("d/bad", bad), compressed("d/good", good)});
    entries[1].crc ^= 1;
    const std::string image = build_archive(entries);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        const std::string line = "pre: " + shown_name(from_pipe) +
                                 ": d/bad: wrong CRC-32 (stored " + hex(crc_of(bad) ^ 1) +
                                 ", computed " + hex(crc_of(bad)) + ")\n";
        {
            ArchiveBox box(image);
            const RunResult r = extract_to_out(box, from_pipe);
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(box.tree(), (Tree{{"out/", ""},
                                        {"out/d/", ""},
                                        {"out/d/bad", bad},
                                        {"out/d/good", good},
                                        {"out/ok", "fine"}}));
        }
        {
            Sandbox box;
            box.put("t.pre", image);
            RunResult r = run_pre(box, {"cat", "t.pre", "d"}, from_pipe);
            EXPECT_EQ(r.out, bad + good) << "every byte goes out, then the line names them";
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(r.status, 2);
            r = run_pre(box, {"test", "t.pre"}, from_pipe);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(r.status, 2);
        }
    }
}

// The fixture of the damage table: ten entries, stored and compressed, in
// two directories.
std::vector<TestEntry> fixture() {
    std::vector<TestEntry> entries;
    for (int i = 0; i < 10; ++i) {
        const std::string path = (i < 5 ? "a/" : "b/") + std::string("f") + std::to_string(i);
        const std::string data = text(300 + 37 * i, i);
        entries.push_back(i % 2 ? compressed(path, data) : stored(path, data));
    }
    return with_true_crcs(entries);
}

// Entry 3 of the fixture holds, as its stored bytes, a whole entry whose data
// decode but whose CRC-32 is wrong, and an empty entry (whose CRC-32 proves
// nothing) with no true entry after it: found when entry 3's header is lost,
// and never written.
std::vector<TestEntry> fixture_with_a_decoy() {
    std::vector<TestEntry> entries = fixture();
    TestEntry decoy = compressed("decoy", text(900, 77));
    decoy.crc = crc_of(text(900, 77)) ^ 0x80;
    const std::string one = build_archive(std::vector<TestEntry>{decoy}).substr(12);
    const std::string ghost =
        std::string("\0\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0", 16) + std::string("ghost\0\0\0", 8);
    // After the empty one (and its pad), a header and path that could be
    // true, whose data do not match its CRC-32.
    const std::string phantom = std::string("\x05\0\0\0\0\0\0\0\x08\0\0\0\x78\x56\x34\x12", 16) +
                                std::string("phantom\0", 8) + "abcde";
    entries[3] = stored(entries[3].path,
                        "before the decoy " + one + " then " + ghost + phantom + "\x01 after it");
    return with_true_crcs(entries);
}

std::string skip_line(const std::string& name, uint64_t from, uint64_t to) {
    return "pre: " + name + ": bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
           " skipped: no entry can be read there\n";
}

// The line of an archive that ends at `at`, `missing` bytes before its
// entries were to end.
std::string early_line(const std::string& name, uint64_t at, uint64_t missing) {
    return "pre: " + name + ": the archive ends early, at byte " + std::to_string(at) + ": " +
           std::to_string(missing) + (missing == 1 ? " byte" : " bytes") +
           " of its entries missing\n";
}

// Each kind of damage on the fixture: the entries that come back (by index),
// the lines on standard error (with NAME for the archive's name), the status;
// from the file and from a pipe alike.
TEST(Damage, EachKindOfDamageOnAFileAndOnAPipe) {
    const std::vector<TestEntry> entries = fixture();
    TestArchive clean_archive;
    clean_archive.entries = entries;
    const std::string clean = build_archive(clean_archive);
    const std::vector<uint32_t> at = entry_offsets(clean_archive);
    const uint64_t end = clean.size();
    auto zeroed = [&](std::string image, uint64_t from, uint64_t size) {
        for (uint64_t i = from; i < from + size && i < image.size(); ++i)
            image[i] = '\0';
        return image;
    };
    auto flipped = [&](std::string image, uint64_t offset, unsigned char bits) {
        image[offset] = static_cast<char>(image[offset] ^ bits);
        return image;
    };
    const uint64_t data4 = at[4] + 16 + entries[4].path.size() + 1;
    const uint64_t data6 = at[6] + 16 + entries[6].path.size() + 1;
    const uint64_t data5 = at[5] + 16 + entries[5].path.size() + 1;
    const uint64_t data7 = at[7] + 16 + entries[7].path.size() + 1;
    std::string deleted = clean, inserted = clean, two = zeroed(clean, at[1], 16);
    deleted.erase(data4 + 20, 1);
    inserted.insert(data6 + 9, "\x01\x02\x03");
    two.erase(data7 + 5, 1);
    const std::string wrong4 =
        "pre: NAME: a/f4: wrong CRC-32 (stored " + hex(entries[4].crc) + ", computed ";
    struct Case {
        const char* what;
        std::string image;
        std::vector<int> back;
        std::vector<std::string> lines;  // NAME stands for the archive's name
        int status;
        std::vector<std::string> extra_args = {};
        Tree more = {};  // files left besides the entries back
    };
    std::vector<int> all_but_3 = {0, 1, 2, 4, 5, 6, 7, 8, 9};
    auto with_end = [&](std::string image, uint32_t end_offset) {
        for (int i = 0; i < 4; ++i)
            image[i] = static_cast<char>((end_offset >> (8 * i)) & 0xFF);
        return image;
    };
    std::string first_cut = clean, junk_after = zeroed(clean, at[2], 16);
    first_cut.erase(at[0] + 4, 2);
    junk_after.insert(at[4], "\xFF\xFF\xFF\xFF\xFF");
    const std::string past_line = "pre: NAME: b/f9: found at offset " + std::to_string(at[9]) +
                                  ", past the end of the entries that the header gives (byte " +
                                  std::to_string(at[9]) + ")\n";
    std::vector<Case> cases = {
        {"nothing wrong", clean, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 0},
        {"a zeroed header",
         zeroed(clean, at[3], 16),
         all_but_3,
         {skip_line("NAME", at[3], at[4])},
         2},
        {"a zeroed archive header",
         zeroed(clean, 0, 12),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {skip_line("NAME", 0, 12)},
         2},
        {"a zeroed entry count",
         zeroed(clean, 8, 4),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {skip_line("NAME", 0, 12)},
         2},
        {"a flipped byte in a size field",
         flipped(clean, at[2] + 1, 0x01),
         {0, 1, 3, 4, 5, 6, 7, 8, 9},
         {skip_line("NAME", at[2], at[3])},
         2},
        {"one byte deleted",
         deleted,
         {0, 1, 2, 3, 5, 6, 7, 8, 9},
         {skip_line("NAME", at[4], at[5] - 1), early_line("NAME", end - 1, 1)},
         2},
        {"three bytes inserted",
         inserted,
         {0, 1, 2, 3, 4, 5, 7, 8, 9},
         {skip_line("NAME", at[6], at[7] + 3)},
         2},
        {"a truncation",
         clean.substr(0, at[8] + 30),
         {0, 1, 2, 3, 4, 5, 6, 7},
         {skip_line("NAME", at[8], at[8] + 30), early_line("NAME", at[8] + 30, end - at[8] - 30)},
         2},
        {"two damages at once",
         two,
         {0, 2, 3, 4, 5, 6, 8, 9},
         {skip_line("NAME", at[1], at[2]), skip_line("NAME", at[7], at[8] - 1),
          early_line("NAME", end - 1, 1)},
         2},
        {"a zeroed stretch inside a stored entry's data",
         zeroed(clean, data4 + 10, 40),
         {0, 1, 2, 3, 5, 6, 7, 8, 9},
         {wrong4},
         2},
        {"a zeroed stretch inside a stream",
         zeroed(clean, data5 + 10, 40),
         {0, 1, 2, 3, 4, 6, 7, 8, 9},
         {"pre: NAME: b/f5: compressed data ended early\n"},
         2},
        {"two bytes deleted from the first entry's header",
         first_cut,
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {skip_line("NAME", 12, at[1] - 2), early_line("NAME", end - 2, 2)},
         2},
        {"an entry found past damage with junk right after it",
         junk_after,
         {0, 1, 3, 4, 5, 6, 7, 8, 9},
         {skip_line("NAME", at[2], at[3]), skip_line("NAME", at[4], at[4] + 5)},
         2},
        {"the entry area's end lowered to the last entry",
         with_end(clean, at[9]),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {past_line},
         2},
        {"the entry area's end inside the last entry",
         with_end(clean, at[9] + 3),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {},
         0},
        {"a NUL inside a path",
         flipped(clean, at[6] + 16 + 3, '6'),
         {0, 1, 2, 3, 4, 5, 7, 8, 9},
         {"pre: NAME: b/f: the path of the entry at offset " + std::to_string(at[6]) +
          " ends 1 byte before its field does: cut short\n"},
         2,
         {},
         {{"out/b/f", *entries[6].content}}},
        {"an empty path",
         flipped(clean, at[7] + 16, 'b'),
         {0, 1, 2, 3, 4, 5, 6, 8, 9},
         {"pre: NAME: the entry at offset " + std::to_string(at[7]) +
          " has an empty path, not used\n"},
         2},
        {"a path made to look like a directory",
         flipped(clean, at[8] + 16 + 3, '8' ^ '/'),
         {0, 1, 2, 3, 4, 5, 6, 7, 9},
         {"pre: NAME: b/f/: the path of the entry at offset " + std::to_string(at[8]) +
          " ends in a separator and names no file for its bytes, not used\n"},
         2},
        {"a zeroed header, ending there",
         zeroed(clean, at[3], 16),
         {0, 1, 2},
         {"pre: NAME: damaged archive: a path is not terminated (the entry at offset " +
          std::to_string(at[3]) + ")\n"},
         2,
         {"--no-recover"}},
    };
    for (const Case& c : cases) {
        for (bool from_pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (from_pipe ? ", from a pipe" : ", from the file"));
            const std::string name = shown_name(from_pipe);
            std::string want_err;
            for (std::string line : c.lines) {
                line.replace(line.find("NAME"), 4, name);
                want_err += line;
            }
            ArchiveBox box(c.image);
            std::vector<std::string> args = {"extract", "-C", "out"};
            args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
            args.push_back("t.pre");
            RunResult r = run_pre(box, args, from_pipe);
            // A wrong CRC's line ends with what the bytes gave, which the
            // table leaves out.
            auto cut = [&](const std::string& err) {
                std::string out;
                size_t from = 0;
                for (size_t nl; (nl = err.find('\n', from)) != std::string::npos; from = nl + 1) {
                    std::string line = err.substr(from, nl - from + 1);
                    const size_t computed = line.find(", computed ");
                    if (computed != std::string::npos)
                        line.resize(computed + 11);
                    out += line;
                }
                return out;
            };
            EXPECT_EQ(cut(r.err), want_err);
            EXPECT_EQ(r.status, c.status);
            Tree want = c.more;
            want["out/"] = "";
            for (int i : c.back) {
                const std::string& path = entries[i].path;
                want["out/" + path.substr(0, 1) + "/"] = "";
                want["out/" + path] = *entries[i].content;
            }
            Tree got = box.tree();
            // A damaged entry's bytes are kept under its name as they
            // came, and named.
            for (const std::string kept : {"a/f4", "b/f5"}) {
                if (c.lines.size() == 1 && c.lines[0].find(kept) != std::string::npos) {
                    ASSERT_EQ(got.count("out/" + kept), 1u);
                    EXPECT_NE(got["out/" + kept], "");
                    got.erase("out/" + kept);
                }
            }
            EXPECT_EQ(got, want);
            args = {"test"};
            args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
            args.push_back("t.pre");
            r = run_pre(box, args, from_pipe);
            EXPECT_EQ(cut(r.err), want_err) << "test";
            EXPECT_EQ(r.status, c.status) << "test";
            // list and cat see from a pipe what they see from the file.
            for (std::vector<std::string> command :
                 {std::vector<std::string>{"list", "t.pre"},
                  std::vector<std::string>{"cat", "t.pre", "a", "b"}}) {
                command.insert(command.begin() + 1, c.extra_args.begin(), c.extra_args.end());
                const RunResult file = run_pre(box, command, false);
                const RunResult pipe = run_pre(box, command, true);
                EXPECT_EQ(pipe.out, file.out) << command[0];
                std::string err = file.err;
                for (size_t p; (p = err.find("t.pre:")) != std::string::npos;)
                    err.replace(p, 6, "-:");
                EXPECT_EQ(pipe.err, err) << command[0];
                EXPECT_EQ(pipe.status, file.status) << command[0];
                // list reads no data: damage inside an entry's data is not its.
                bool walk_damage = false;
                for (const char* said : {"skipped", "damaged", "past the end", "cut short",
                                         "empty path", "ends early", "names no file"})
                    walk_damage = walk_damage || want_err.find(said) != std::string::npos;
                EXPECT_EQ(file.status, command[0] == "list" && !walk_damage ? 0 : c.status)
                    << command[0];
            }
        }
    }
}

TEST(Damage, AFoundEntryThatDecodesButFailsItsCrcIsNeverWritten) {
    std::vector<TestEntry> entries = fixture_with_a_decoy();
    TestArchive archive;
    archive.entries = entries;
    const std::vector<uint32_t> at = entry_offsets(archive);
    const std::string image = header_lost(build_archive(archive), at[3]);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        ArchiveBox box(image);
        const RunResult r = extract_to_out(box, from_pipe);
        EXPECT_EQ(r.err, skip_line(shown_name(from_pipe), at[3], at[4]));
        EXPECT_EQ(r.status, 2);
        const Tree got = box.tree();
        EXPECT_EQ(got.count("out/decoy"), 0u);
        EXPECT_EQ(got.count("out/ghost"), 0u);
        EXPECT_EQ(got.count("out/phantom"), 0u);
        EXPECT_EQ(got.size(), 1u + 2u + 9u) << "the root, two directories, nine files";
    }
}

// A tree with every content over 100 bytes shown by its size and CRC-32.
Tree shown(Tree tree) {
    for (auto& [name, content] : tree) {
        if (content.size() > 100)
            content = std::to_string(content.size()) + " bytes, CRC-32 " + hex(crc_of(content));
    }
    return tree;
}

// An entry that compresses as well as the format allows (a long run of one
// byte: eight 18-byte matches to a flag byte) is as plausible as any other:
// found past damage, and as what follows the entry found before it.
TEST(Damage, AnEntryAtTheBestRatioIsFoundPastDamageAndSoIsTheOneBeforeIt) {
    const std::string run(20000, 'x');
    TestArchive archive;
    archive.entries = with_true_crcs(
        {stored("a/first", "1"), stored("a/before", text(700, 4)), compressed("b/run", run, 9)});
    ASSERT_GT(run.size(), uint64_t{archive.entries[2].compressed_size} * 8)
        << archive.entries[2].compressed_size << " bytes: not at the best ratio";
    const std::vector<uint32_t> at = entry_offsets(archive);
    const std::string clean = build_archive(archive);
    struct Case {
        const char* what;
        size_t lost;  // the entry whose header is zeroed
        Tree back;
    };
    const Case cases[] = {
        {"the header before the one before it",
         0,
         {{"out/", ""},
          {"out/a/", ""},
          {"out/a/before", text(700, 4)},
          {"out/b/", ""},
          {"out/b/run", run}}},
        {"the header just before it",
         1,
         {{"out/", ""}, {"out/a/", ""}, {"out/a/first", "1"}, {"out/b/", ""}, {"out/b/run", run}}},
    };
    for (const Case& c : cases) {
        const std::string image = header_lost(clean, at[c.lost]);
        for (bool from_pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (from_pipe ? ", from a pipe" : ", from the file"));
            ArchiveBox box(image);
            const RunResult r = extract_to_out(box, from_pipe);
            EXPECT_EQ(r.err, skip_line(shown_name(from_pipe), at[c.lost], at[c.lost + 1]));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(shown(box.tree()), shown(c.back));
        }
    }
}

// An empty entry's CRC-32 proves nothing: found past damage, it is kept when
// the end or a true entry follows it, and never when what follows is no entry.
TEST(Damage, AnEmptyEntryPastDamageIsKeptOnlyBeforeTheEndOrATrueEntry) {
    const std::string last = text(500, 5);
    // An empty entry's header and path, then bytes that no header can begin.
    const std::string ghost = std::string("\0\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0", 16) +
                              std::string("ghost\0\0\0", 8) + std::string(24, '\xff');
    struct Case {
        const char* what;
        std::vector<TestEntry> entries;
        Tree back;
    };
    const Case cases[] = {
        {"a true entry after it",
         {stored("a/first", "1"), stored("a/empty", ""), stored("a/last", last)},
         {{"out/", ""}, {"out/a/", ""}, {"out/a/empty", ""}, {"out/a/last", last}}},
        {"the end after it",
         {stored("a/first", "1"), stored("a/empty", "")},
         {{"out/", ""}, {"out/a/", ""}, {"out/a/empty", ""}}},
        {"no entry after it",
         {stored("a/first", "before " + ghost + " after"), stored("a/last", last)},
         {{"out/", ""}, {"out/a/", ""}, {"out/a/last", last}}},
    };
    for (const Case& c : cases) {
        TestArchive archive;
        archive.entries = with_true_crcs(c.entries);
        const std::vector<uint32_t> at = entry_offsets(archive);
        const std::string image = header_lost(build_archive(archive), at[0]);
        for (bool from_pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (from_pipe ? ", from a pipe" : ", from the file"));
            ArchiveBox box(image);
            const RunResult r = extract_to_out(box, from_pipe);
            EXPECT_EQ(r.err, skip_line(shown_name(from_pipe), at[0], at[1]));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(box.tree(), c.back);
        }
    }
}

// The search past damage reads the archive a block at a time: an entry whose
// header ends a block and whose path begins the next is found as any other.
TEST(Damage, AnEntryWhosePathBeginsTheSearchsNextBlockIsFound) {
    constexpr uint64_t kSearchBlock = 64 << 10;
    const std::string path = "b/after", last = text(400, 8);
    // The first entry's header is lost and the search begins a byte after
    // it: the second entry's header must end within the first block read and
    // its path field lie past it.
    for (size_t size = kSearchBlock - 200; size < kSearchBlock; ++size) {
        TestArchive archive;
        archive.entries = with_true_crcs({stored("a/first", text(size, 6)), stored(path, last)});
        const std::vector<uint32_t> at = entry_offsets(archive);
        const uint64_t block_end = at[0] + 1 + kSearchBlock;
        if (at[1] + 16 > block_end || at[1] + 16 + path.size() + 1 <= block_end)
            continue;
        const std::string image = header_lost(build_archive(archive), at[0]);
        for (bool from_pipe : {false, true}) {
            SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
            ArchiveBox box(image);
            const RunResult r = extract_to_out(box, from_pipe);
            EXPECT_EQ(r.err, skip_line(shown_name(from_pipe), at[0], at[1]));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(shown(box.tree()),
                      shown({{"out/", ""}, {"out/b/", ""}, {"out/b/after", last}}));
        }
        return;
    }
    FAIL() << "no size puts the second entry's path past the first block";
}

// An entry that is never written leaves no directory behind, from a pipe as
// from the file: its end is known before it is taken.
TEST(Damage, NoDirectoryIsLeftForAnEntryNeverWritten) {
    TestArchive archive;
    archive.entries = with_true_crcs({stored("a/first", "1"), stored("c/d/last", text(5000, 3))});
    const std::vector<uint32_t> at = entry_offsets(archive);
    archive.truncate_to = at[1] + 40;
    const std::string image = build_archive(archive);
    for (bool recover : {true, false}) {
        for (bool from_pipe : {false, true}) {
            SCOPED_TRACE(std::string(recover ? "recovering" : "ending at the damage") +
                         (from_pipe ? ", from a pipe" : ", from the file"));
            ArchiveBox box(image);
            std::vector<std::string> args = {"extract", "-C", "out", "t.pre"};
            if (!recover)
                args.insert(args.begin() + 1, "--no-recover");
            const RunResult r = run_pre(box, args, from_pipe);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(box.tree(), (Tree{{"out/", ""}, {"out/a/", ""}, {"out/a/first", "1"}}));
        }
    }
}

}  // namespace

// Eight zero bytes before a stored entry whose path field is 32 bytes long
// read as an empty entry named " " (the length field standing in its path's
// place): it is never made, and the true entry after the zeros comes back.
TEST(Damage, ZerosBeforeAnEntryMakeNoEmptyFileOfTheirOwn) {
    const std::string long_path = "a/" + std::string(29, 'p');
    std::vector<TestEntry> entries = with_true_crcs(
        {stored("a/first", "one"), stored(long_path, text(40, 3)), stored("a/last", "three")});
    TestArchive archive;
    archive.entries = entries;
    std::string image = build_archive(archive);
    const std::vector<uint32_t> at = entry_offsets(archive);
    image.insert(at[1], std::string(8, '\0'));
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        const std::string name = shown_name(from_pipe);
        ArchiveBox box(image);
        const std::string lines = skip_line(name, at[1], at[1] + 8);
        RunResult r = extract_to_out(box, from_pipe);
        EXPECT_EQ(r.err, lines);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(box.tree(), (Tree{{"out/", ""},
                                    {"out/a/", ""},
                                    {"out/a/first", "one"},
                                    {"out/" + long_path, text(40, 3)},
                                    {"out/a/last", "three"}}));
        r = run_pre(box, {"test", "t.pre"}, from_pipe);
        EXPECT_EQ(r.err, lines);
        EXPECT_EQ(r.status, 2);
    }
}

// Bytes lost after an entry's data, its pad bytes among them, move the next
// entry into those pad bytes: the search for it begins where the data end,
// not where the pad does.
TEST(Damage, AnEntryMovedIntoThePadBeforeItIsFound) {
    std::vector<TestEntry> entries = with_true_crcs(
        {stored("a/first", "hello"), stored("a/gone", ""), stored("a/last", text(300, 5))});
    TestArchive archive;
    archive.entries = entries;
    std::string image = build_archive(archive);
    const std::vector<uint32_t> at = entry_offsets(archive);
    const uint64_t first_end = at[0] + 16 + entries[0].path.size() + 1 + entries[0].data.size();
    ASSERT_LT(first_end, at[1]) << "the first entry's data must end before a pad";
    image.erase(first_end, at[2] - first_end);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        ArchiveBox box(image);
        RunResult r = extract_to_out(box, from_pipe);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(box.tree(), (Tree{{"out/", ""},
                                    {"out/a/", ""},
                                    {"out/a/first", "hello"},
                                    {"out/a/last", text(300, 5)}}));
    }
}

// A count that disagrees while every entry stands whole is no damage: test
// notes it, every command ends with 0, and the bytes past the entries are
// looked through (here there are none to find).
TEST(Damage, ACountThatDisagreesIsNotedByTestAlone) {
    std::string image = build_archive(fixture());
    image[8] = static_cast<char>(image[8] + 3);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        ArchiveBox box(image);
        RunResult r = run_pre(box, {"test", "t.pre"}, from_pipe);
        EXPECT_EQ(r.err, "pre: " + shown_name(from_pipe) +
                             ": the header counts 13 entries, 10 were found\n");
        EXPECT_EQ(r.status, 0);
        for (std::vector<std::string> command :
             {std::vector<std::string>{"extract", "-C", "out", "t.pre"},
              std::vector<std::string>{"list", "t.pre"}}) {
            r = run_pre(box, command, from_pipe);
            EXPECT_EQ(r.err, "") << command[0];
            EXPECT_EQ(r.status, 0) << command[0];
        }
    }
}

// A file of another kind is refused once the search found nothing in it,
// with nothing made and nothing listed, from the file and from a pipe.
TEST(Damage, AFileOfAnotherKindIsRefusedAfterTheSearch) {
    const std::string other = "#!/bin/sh\necho this is a script and no archive at all\n";
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        const std::string line = "pre: " + shown_name(from_pipe) + ": not a PRE archive\n";
        for (std::vector<std::string> command :
             {std::vector<std::string>{"extract", "-C", "out", "t.pre"},
              std::vector<std::string>{"test", "t.pre"}, std::vector<std::string>{"list", "t.pre"},
              std::vector<std::string>{"cat", "t.pre", "x"}}) {
            ArchiveBox box(other);
            const RunResult r = run_pre(box, command, from_pipe);
            EXPECT_EQ(r.out, "") << command[0];
            EXPECT_EQ(r.err, line) << command[0];
            EXPECT_EQ(r.status, 2) << command[0];
            EXPECT_EQ(box.tree(), (Tree{{"out/", ""}})) << command[0];
        }
    }
}

// An empty entry whose path ends in a separator is a directory's own entry:
// extract makes the directory, and every command ends with 0.
TEST(Damage, ADirectorysOwnEntryIsNoDamage) {
    const std::string image =
        build_archive(with_true_crcs({stored("a/", ""), stored("a/f", "in a"), stored("e\\", "")}));
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        ArchiveBox box(image);
        RunResult r = extract_to_out(box, from_pipe);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.tree(),
                  (Tree{{"out/", ""}, {"out/a/", ""}, {"out/a/f", "in a"}, {"out/e/", ""}}));
        for (const char* command : {"test", "list"}) {
            r = run_pre(box, {command, "t.pre"}, from_pipe);
            EXPECT_EQ(r.err, "") << command;
            EXPECT_EQ(r.status, 0) << command;
        }
    }
}

// An empty entry right before damage, with nothing found after it: kept,
// and said to be kept on weaker evidence, before the stretch and the end.
TEST(Damage, AnEmptyEntryBeforeDamageIsKeptAndSaidSo) {
    const std::vector<TestEntry> entries = with_true_crcs(
        {stored("a/one", text(200, 1)), stored("a/empty", ""), stored("a/two", text(900, 2))});
    TestArchive archive;
    archive.entries = entries;
    const std::vector<uint32_t> at = entry_offsets(archive);
    const std::string whole = build_archive(archive);
    const std::string image = whole.substr(0, at[2] + 40);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        const std::string name = shown_name(from_pipe);
        ArchiveBox box(image);
        const std::string lines = "pre: " + name + ": a/empty: the empty entry at offset " +
                                  std::to_string(at[1]) + " is kept, though damage follows it\n" +
                                  skip_line(name, at[2], at[2] + 40) +
                                  early_line(name, at[2] + 40, whole.size() - at[2] - 40);
        RunResult r = extract_to_out(box, from_pipe);
        EXPECT_EQ(r.err, lines);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(
            box.tree(),
            (Tree{{"out/", ""}, {"out/a/", ""}, {"out/a/one", text(200, 1)}, {"out/a/empty", ""}}));
        r = run_pre(box, {"test", "t.pre"}, from_pipe);
        EXPECT_EQ(r.err, lines);
        EXPECT_EQ(r.status, 2);
    }
}

// Bytes past the entry area of an archive with nothing wrong are never
// read, even where they hold a whole entry (one being appended, say).
TEST(Damage, BytesPastAWholeArchiveAreLeftAlone) {
    const std::vector<TestEntry> entries =
        with_true_crcs({stored("a/one", text(300, 1)), compressed("a/two", text(3000, 2))});
    const std::string image =
        build_archive(entries) +
        build_archive(with_true_crcs({stored("a/later", text(100, 3))})).substr(12);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        ArchiveBox box(image);
        RunResult r = extract_to_out(box, from_pipe);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.tree(), (Tree{{"out/", ""},
                                    {"out/a/", ""},
                                    {"out/a/one", text(300, 1)},
                                    {"out/a/two", text(3000, 2)}}));
        r = run_pre(box, {"test", "t.pre"}, from_pipe);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}
