// Entry output and directory creation, seen from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "archive_builder.h"
#include "reference_lzss.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// Puts the image in the box as t.pre and runs the program on that name, so the name must stay the
// same as the one listing() puts in its archive line. Whatever a test needs in the output tree has
// to be put there before this call.
RunResult run_archive(Sandbox& box, const std::string& image, const RunLimits& limits = {}) {
    box.put("t.pre", image);
    return box.run({"t.pre"}, limits);
}

// Frames the expected lines of the entries with what the program prints around them. Tests compare
// the whole output with this, so an extra or missing line anywhere fails them.
std::string listing(const std::string& entries) {
    return banner() + archive_line("t.pre") + entries + Platform::pause_text();
}

// These three follow an entry's size lines, never replace them: a refused or failed entry is still
// listed with its path and sizes first.
const std::string kUnsafe = "\t\t-Unsafe path, not extracted!\n";
const std::string kCannotCreate = "\t\t-Could not create this file!\n";
const std::string kCannotWrite = "\t\t-Could not write this file!\n";

// A stream of `size` bytes that decodes to 144 bytes for every 17 of it.
std::string long_reference_stream(size_t size) {
    // One group is a zero flag byte, which marks eight references, and eight two-byte references
    // of 18 bytes each: 1 + 8 * 2 = 17 bytes in, 8 * 18 = 144 out.
    std::string group = std::string(1, '\0');
    // The length is given because the first byte is zero: taken as a plain C string, the literal
    // would add nothing.
    for (int i = 0; i < 8; ++i)
        group += std::string("\x00\x0F", 2);
    std::string s;
    while (s.size() + group.size() <= size)
        s += group;
    // Zeros fill what is left after the last whole group. For a size of 50 that is two groups, 34
    // bytes, and 16 zeros; for a size below 17 the stream is zeros alone.
    s.resize(size, '\0');
    return s;
}

TEST(Extract, SizeLinesAndRatios) {
    struct Case {
        uint32_t compressed, uncompressed;
        const char* ratio;
    };
    // The ratio is compressed * 100 / uncompressed with the fraction dropped, not rounded: 200 / 3
    // gives 66%, 1700 / 144 gives 11%, and 100 / 1000 gives 0%. It may pass 100%, as 150 bytes for
    // 100 do.
    const Case cases[] = {
        {50, 200, "25%"},   {1, 3, "33%"},    {2, 3, "66%"},  {1, 1000, "0%"},
        {150, 100, "150%"}, {17, 144, "11%"}, {3, 3, "100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        Sandbox box;
        std::string stream = long_reference_stream(c.compressed);
        std::string expected_lines = compressed_lines(c.compressed, c.uncompressed, c.ratio);
        RunResult r = run_archive(box, build_archive({raw_stream("f", stream, c.uncompressed)}));
        // What the stream really yields decides whether it ended early.
        std::vector<unsigned char> out(c.uncompressed);
        // The reference decoder gets the declared size as its limit, so yields never needs more
        // room than out has. A stream of one byte is a flag byte with nothing behind it and yields
        // 0 of 3, while 50 bytes hold more than the 200 asked for.
        uint32_t yields =
            reference_unlzss(out.data(), c.uncompressed,
                             reinterpret_cast<const unsigned char*>(stream.data()), c.compressed);
        if (yields < c.uncompressed) {
            expected_lines += "\t\t-Compressed data ended early: " + std::to_string(yields) +
                              " of " + std::to_string(c.uncompressed) + " bytes!\n";
        }
        EXPECT_EQ(r.out, listing(file_lines("f") + expected_lines));
        // An entry that ends early still leaves its file, holding just the bytes that were
        // decoded, so the tree is compared with the first yields bytes and not with the declared
        // size.
        EXPECT_EQ(box.tree(), (Tree{{"f", std::string(out.begin(), out.begin() + yields)}}));
    }
}

// Sizes and ratios near the limits of 32 bits: 30000000 * 100 is 3000000000, which a signed 32-bit
// product cannot hold, and a declared size of 3000000000 would print as a negative number if it
// were taken as signed.
TEST(Extract, LargeSizesPrintUnsignedAndTheRatioDoesNotWrap) {
    Sandbox box;
    // 30 million stream bytes, 60 million declared: the product passes 2^31.
    const uint32_t cs = 30000000, us = 60000000;
    TestEntry big = raw_stream("big", long_reference_stream(cs), us);
    // A declared size past 2^31 with a stream that cannot deliver it.
    TestEntry huge = raw_stream("huge", "\x01Z", 3000000000u);
    RunResult r = run_archive(box, build_archive({big, huge}));
    EXPECT_EQ(r.out, listing(file_lines("big") + compressed_lines(cs, us, "50%") +
                             file_lines("huge") + compressed_lines(2, 3000000000u, "0%") +
                             "\t\t-Compressed data ended early: 1 of 3000000000 bytes!\n"));
    // Comparing the size is enough here and spares reading 60 million bytes back. The second file
    // shows that one literal was written although three billion bytes were declared.
    EXPECT_EQ(fs::file_size(box.path("big")), us);
    EXPECT_EQ(read_file(box.path("huge")), "Z");
}

TEST(Extract, StreamsThatEndEarlyOrRunLongAndEmptyDecodedSizes) {
    Sandbox box;
    // The flag byte stands in a literal of its own because a, b and c are hex digits and would be
    // read as part of the escape. 0x07 marks three literals: "short" stops after them, and "long"
    // goes on with a reference back to the first byte, cut after one byte by the declared size of
    // 4.
    RunResult r = run_archive(box, build_archive({
                                       raw_stream("short",
                                                  "\x07"
                                                  "abc",
                                                  10),
                                       raw_stream("long",
                                                  "\x07"
                                                  "abc\xEE\xF3",
                                                  4),
                                       raw_stream("empty",
                                                  "\xFF"
                                                  "abc",
                                                  0),
                                   }));
    // Surplus stream bytes bring no message, and a declared size of 0 prints n/a because there is
    // nothing to divide by. The empty entry still makes its file.
    EXPECT_EQ(r.out, listing(file_lines("short") + compressed_lines(4, 10, "40%") +
                             "\t\t-Compressed data ended early: 3 of 10 bytes!\n" +
                             file_lines("long") + compressed_lines(6, 4, "150%") +
                             file_lines("empty") + compressed_lines(4, 0, "n/a")));
    EXPECT_EQ(box.tree(), (Tree{{"short", "abc"}, {"long", "abca"}, {"empty", ""}}));
}

TEST(Extract, RefusedPathsMakeNothingAnywhere) {
    // Refused are a leading separator of either kind, a colon in any part of the path, and a part
    // that is exactly "..", even where the path would end up inside the root again, as
    // a/b/../c.txt does.
    for (const std::string path :
         {"/abs.txt", "\\abs.txt", "//server/share.txt", "C:\\x\\y.txt", "D:x\\y.txt",
          "C:", "x/C:\\y\\f.txt", "dir/a:b", "..\\x.txt", "../x.txt", "a/../../x.txt",
          "a/b/../c.txt", "a/..", "..", "a\\..\\b\\", "ok/../../../../tmp/x"}) {
        SCOPED_TRACE(path);
        Sandbox box;
        // The same path is tried stored and compressed, since both ways of writing must refuse it,
        // and the last entry shows that a refusal does not stop the walk.
        RunResult r = run_archive(
            box, build_archive({stored(path, "evil"), compressed(path, "evil evil evil evil"),
                                stored("after.txt", "fine")}));
        const uint32_t cs =
            static_cast<uint32_t>(compressed(path, "evil evil evil evil").data.size());
        EXPECT_EQ(r.out, listing(file_lines(path) + stored_lines(4) + kUnsafe + file_lines(path) +
                                 compressed_lines(cs, 19, std::to_string(cs * 100 / 19) + "%") +
                                 kUnsafe + file_lines("after.txt") + stored_lines(4)));
        // Not even the leading directories of a refused path are made: "dir/a:b" leaves no dir/
        // and "ok/../../../../tmp/x" leaves no ok/. The path has to be judged as a whole before
        // anything is created.
        EXPECT_EQ(box.tree(), (Tree{{"after.txt", "fine"}}));
        EXPECT_TRUE(box.outside().empty());
    }
}

TEST(Extract, OddPathsThatAreAccepted) {
    struct Case {
        std::string path;
        std::string trailer;  // a line after the size lines, if any
        Tree tree;
    };
    // Dots matter only when they are a whole part of the path, so "a..b" and "..a" are plain names
    // and "." is dropped. Both separators split the path and doubled ones count once. A path with
    // no file name at its end fails, but "a/b/" has made its directories by then.
    const Case cases[] = {
        {"a..b/c.txt", "", {{"a..b/", ""}, {"a..b/c.txt", "data"}}},
        {"./a/b.txt", "", {{"a/", ""}, {"a/b.txt", "data"}}},
        {"a//b\\\\c.txt", "", {{"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", "data"}}},
        {"a\\b/c.txt", "", {{"a/", ""}, {"a/b/", ""}, {"a/b/c.txt", "data"}}},
        {"..a", "", {{"..a", "data"}}},
        {"with space/and.dots.txt", "", {{"with space/", ""}, {"with space/and.dots.txt", "data"}}},
        {"a/b/", kCannotCreate, {{"a/", ""}, {"a/b/", ""}}},
        {"", kCannotCreate, {}},
        {".", kCannotCreate, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Sandbox box;
        RunResult r = run_archive(box, build_archive({stored(c.path, "data")}));
        // The listing shows the path as the archive spells it, with its doubled or mixed
        // separators, while the tree shows the cleaned form.
        EXPECT_EQ(r.out, listing(file_lines(c.path) + stored_lines(4) + c.trailer));
        EXPECT_EQ(box.tree(), c.tree);
        EXPECT_TRUE(box.outside().empty());
    }
}

TEST(Extract, WhatIsAlreadyInTheOutputTree) {
    Sandbox box;
    box.put("keep/old.txt", "old");
    box.put("replace.txt", "a much longer old content");
    box.put("blocker", "a file where a directory is wanted");
    box.make_dir("a-dir");
    // In order: a new file beside an old one, a shorter file over a longer one, a file standing
    // where a directory is needed, a directory standing where a file is needed, and one path
    // twice. The two conflicts fail and leave what stood there; the later "twice" replaces the
    // earlier.
    RunResult r = run_archive(
        box, build_archive({stored("keep/new.txt", "new"), stored("replace.txt", "short"),
                            stored("blocker/x/y.txt", "no"), stored("a-dir", "no"),
                            stored("twice", "first"), compressed("twice", "second second")}));
    const uint32_t cs = static_cast<uint32_t>(compressed("twice", "second second").data.size());
    EXPECT_EQ(r.out,
              listing(file_lines("keep/new.txt") + stored_lines(3) + file_lines("replace.txt") +
                      stored_lines(5) + file_lines("blocker/x/y.txt") + stored_lines(2) +
                      kCannotCreate + file_lines("a-dir") + stored_lines(2) + kCannotCreate +
                      file_lines("twice") + stored_lines(5) + file_lines("twice") +
                      compressed_lines(cs, 13, std::to_string(cs * 100 / 13) + "%")));
    // The expected tree leaves out files that were put beforehand and still stand unchanged, such
    // as this one, so its content is read separately.
    EXPECT_EQ(read_file(box.path("keep/old.txt")), "old");
    EXPECT_EQ(box.tree(), (Tree{{"keep/", ""},
                                {"keep/new.txt", "new"},
                                {"replace.txt", "short"},
                                {"a-dir/", ""},
                                {"twice", "second second"}}));
}

TEST(Extract, AWriteThatFailsPartWayIsReportedAndTheNextEntriesFollow) {
    if (Platform::is_windows())
        GTEST_SKIP() << "file-size limits are POSIX";
    Sandbox box;
    box.put("big.bin", "what stood here before");
    const std::string big(50000, 'b');
    std::string text;
    // The decoded text must pass the limit as well: its lines take 7 to 10 bytes, 10 * 7 + 90 * 8
    // + 900 * 9 + 2000 * 10 = 28890 in all, against the 20000 allowed.
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string(i) + "\n";
    TestEntry packed = compressed("packed.txt", text);
    RunLimits limits;
    limits.file_size = 20000;
    RunResult r = run_archive(
        box, build_archive({stored("big.bin", big), packed, stored("small", "ok")}), limits);
    const uint32_t cs = packed.compressed_size;
    const uint32_t us = packed.uncompressed_size;
    EXPECT_EQ(r.out,
              listing(file_lines("big.bin") + stored_lines(50000) + kCannotWrite +
                      file_lines("packed.txt") +
                      compressed_lines(cs, us, std::to_string(uint64_t{cs} * 100 / us) + "%") +
                      kCannotWrite + file_lines("small") + stored_lines(2)));
    EXPECT_EQ(r.status, 2);
    // Nothing of a file that could not be written is put in place.
    EXPECT_EQ(box.tree(), (Tree{{"small", "ok"}}));
    EXPECT_EQ(read_file(box.path("big.bin")), "what stood here before");
    // The names in the box show that no partly written file stays behind under another name
    // either. There is no packed.txt, and big.bin is the old one.
    EXPECT_EQ(box.names(), (std::vector<std::string>{"big.bin", "small", "t.pre"}));
}

// An entry whose file could not be written leaves nothing at its name, so a
// later entry that needs that name as a directory makes it: it waits for the
// earlier entry, whatever the number of jobs.
TEST(Extract, AnEntryWaitsForTheFailedFileWhereItNeedsADirectory) {
    if (Platform::is_windows())
        GTEST_SKIP() << "file-size limits are POSIX";
    Sandbox box;
    RunLimits limits;
    limits.file_size = 20000;
    // "x" needs 50000 bytes and fails at 20000. Had its name been taken as a file's before the
    // failure was known, "x/y" would be reported as impossible to create instead of being written.
    RunResult r = run_archive(
        box, build_archive({stored("x", std::string(50000, 'x')), stored("x/y", "below")}), limits);
    EXPECT_EQ(r.out, listing(file_lines("x") + stored_lines(50000) + kCannotWrite +
                             file_lines("x/y") + stored_lines(5)));
    EXPECT_EQ(box.tree(), (Tree{{"x/", ""}, {"x/y", "below"}}));
}

// A compressed entry large enough to be written by a second thread while it is
// decoded (with more than one job) fails its write the same way, and what
// stood at its name survives.
TEST(Extract, AFailedWriteOfALargeCompressedEntryLosesNothing) {
    if (Platform::is_windows())
        GTEST_SKIP() << "file-size limits are POSIX";
    Sandbox box;
    box.put("large.txt", "what stood here before");
    std::string text;
    // 10 MiB of decoded text is well over the 3 MiB limit set below, so the write fails while much
    // of the entry is still to come.
    for (int i = 0; text.size() < (10u << 20); ++i)
        text += "line " + std::to_string(i % 7919) + " of a large entry\n";
    TestEntry large = compressed("large.txt", text, 1);
    RunLimits limits;
    limits.file_size = 3u << 20;  // the archive itself is smaller
    RunResult r = run_archive(box, build_archive({large, stored("after", "ok")}), limits);
    const uint32_t cs = large.compressed_size, us = large.uncompressed_size;
    EXPECT_EQ(r.out,
              listing(file_lines("large.txt") +
                      compressed_lines(cs, us, std::to_string(uint64_t{cs} * 100 / us) + "%") +
                      kCannotWrite + file_lines("after") + stored_lines(2)));
    EXPECT_EQ(box.tree(), (Tree{{"after", "ok"}}));
    EXPECT_EQ(read_file(box.path("large.txt")), "what stood here before");
}

// A path too long to hold is listed whole, straight from the archive, and
// nothing is made for it; the walk goes on.
TEST(Extract, APathTooLongToHoldIsListedWholeAndMakesNothing) {
    std::string path;
    // Each round adds 10 bytes until the path passes 1 MiB, 1048576 bytes: it stops at 1048580,
    // and "file" makes it 1048584.
    while (path.size() <= (1u << 20))
        path += "directory/";
    path += "file";
    Sandbox box;
    RunResult r = run_archive(box, build_archive({stored(path, "x"), stored("after", "ok")}));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, each over a megabyte,
    // when they differ.
    EXPECT_TRUE(r.out == listing(file_lines(path) + stored_lines(1) + kCannotCreate +
                                 file_lines("after") + stored_lines(2)));
    EXPECT_EQ(box.tree(), (Tree{{"after", "ok"}}));
}

// A real tree from this machine, packed with stored and compressed entries and
// both separators, comes back byte for byte.
TEST(Extract, ARealTreeComesBackByteForByte) {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error code keeps a missing or unreadable directory from throwing: the loop just ends,
    // and the check on the number of files below skips the test if too little was found.
    for (auto it = fs::recursive_directory_iterator("/usr/include", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) < 200000)
            files.push_back(it->path());
    }
    // Directory order is unspecified, and the index decides how each file is packed, so sorting
    // keeps that choice the same from run to run.
    std::sort(files.begin(), files.end());
    if (files.size() < 300)
        GTEST_SKIP() << "too few files in /usr/include";
    files.resize(600);

    std::vector<TestEntry> entries;
    Tree expected;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string rel = files[i].lexically_relative("/usr").generic_string();
        std::string content = read_file(files[i].string());
        expected[rel] = content;
        // Climbs from the file to the top, so that include/a/b.h expects include/a/ and include/
        // as well; the tree lists directories with a trailing slash and no content.
        for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path())
            expected[p.generic_string() + "/"] = "";
        std::string stored_as = rel;
        if (i % 2)
            std::replace(stored_as.begin(), stored_as.end(), '/', '\\');
        // Every third file is stored and the others are compressed, while odd ones got backslashes
        // above. The two choices run at different steps, so each way of packing meets both
        // separators: file 3 is stored with backslashes, file 4 compressed with slashes.
        entries.push_back(i % 3 ? compressed(stored_as, content, 1 + static_cast<int>(i % 9))
                                : stored(stored_as, content));
    }
    Sandbox box;
    RunResult r = run_archive(box, build_archive(entries));
    EXPECT_EQ(r.status, 0);
    // The listing is not compared as a whole; it is enough that no line reports a failure or
    // damage, as the trees are compared in full below.
    EXPECT_EQ(r.out.find("\t\t-Could"), std::string::npos);
    EXPECT_EQ(r.out.find("Damaged"), std::string::npos);
    Tree got = box.tree();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

}  // namespace
