// The archive layout and the walk over its entries, seen from outside.
#include <gtest/gtest.h>

#include "archive_builder.h"
#include "sandbox.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Two entries: a stored one of 5 bytes whose data ends at 39 (one pad byte),
// and a compressed one of 9 stream bytes decoding to 12, ending at 73.
TestArchive worked_layout() {
    TestArchive a;
    a.entries.push_back(stored("a.txt", "hello", 0xFF));
    // The low six bits of 0x3F mark six literals, and the last two bytes copy those six again: 9
    // stream bytes give 12. The literal is split because "\x3Fabcdef" would read the letters as
    // more hex digits.
    TestEntry c = raw_stream("d/e.bin",
                             "\x3F"
                             "abcdef\xEE\xF3",
                             12);
    c.crc = 0xFFFFFFFF;
    a.entries.push_back(c);
    return a;
}

const std::string kEntry1 = file_lines("a.txt", 0xFF) + stored_lines(5);
// The ratio is stream size over decoded size: 9 * 100 / 12 = 75.
const std::string kEntry2 = file_lines("d/e.bin", 0xFFFFFFFF) + compressed_lines(9, 12, "75%");
const Tree kBoth = {{"a.txt", "hello"}, {"d/", ""}, {"d/e.bin", "abcdefabcdef"}};

// The image goes in through put(), so as an unchanged input it stays out of tree(), and the tests
// compare only what the run made.
RunResult run_archive(Sandbox& box, const std::string& image) {
    box.put("t.pre", image);
    return box.run({"t.pre"});
}

// The whole of standard output is compared, so a line too many fails a test as surely as a missing
// one. Damage messages are passed in as part of `entries`, since they come before the final pause.
std::string listing(const std::string& entries) {
    return banner() + archive_line("t.pre") + entries + Platform::pause_text();
}

TEST(Walk, TheWorkedLayout) {
    TestArchive a = worked_layout();
    std::string image = build_archive(a);
    // The second entry starts at 40: 16 header bytes lead to 56, the 8-byte path field to 64 and
    // the stream to 73, which is padded to 76.
    ASSERT_EQ(image.size(), 76u);
    ASSERT_EQ(entry_offsets(a), (std::vector<uint32_t>{12, 40}));
    // The first path field follows the 12-byte file header and the 16-byte entry header. The
    // explicit length 6 keeps the NUL in the expected string.
    EXPECT_EQ(image.substr(28, 6), std::string("a.txt\0", 6));
    EXPECT_EQ(image.substr(34, 5), "hello");
    EXPECT_EQ(image.substr(64, 9),
              "\x3F"
              "abcdef\xEE\xF3");

    Sandbox box;
    RunResult r = run_archive(box, image);
    EXPECT_EQ(r.out, listing(kEntry1 + kEntry2));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.tree(), kBoth);
}

// An entry is walked when its start lies below end_offset, even if its data runs beyond that: 70
// still gives the whole entry at 40, while 40 itself leaves it out. Of entry_count only zero
// matters; 1 and 5 both give the two entries that are there, and zero stops the walk whatever
// end_offset says.
TEST(Walk, TheHeaderDecidesWhichEntriesAreWalked) {
    struct Case {
        const char* what;
        std::optional<uint32_t> end_offset;
        uint32_t entry_count;
        std::string entries;
        Tree tree;
    };
    const Tree first = {{"a.txt", "hello"}};
    const Case cases[] = {
        {"end_offset inside the last pad", 73, 2, kEntry1 + kEntry2, kBoth},
        {"end_offset inside the last data", 70, 2, kEntry1 + kEntry2, kBoth},
        {"end_offset at the second entry", 40, 2, kEntry1, first},
        {"end_offset just past the first entry's start", 13, 2, kEntry1, first},
        {"end_offset 12", 12, 2, "", {}},
        {"end_offset 0", 0, 2, "", {}},
        {"entry_count smaller than the entries", std::nullopt, 1, kEntry1 + kEntry2, kBoth},
        {"entry_count larger than the entries", std::nullopt, 5, kEntry1 + kEntry2, kBoth},
        {"entry_count 0", std::nullopt, 0, "", {}},
        {"entry_count 0 with the largest end_offset", 0xFFFFFFFF, 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArchive a = worked_layout();
        a.end_offset = c.end_offset;
        a.entry_count = c.entry_count;
        // A new sandbox for each case, so that files from an earlier case cannot satisfy this one.
        Sandbox box;
        RunResult r = run_archive(box, build_archive(a));
        EXPECT_EQ(r.out, listing(c.entries));
        EXPECT_EQ(r.status, status_for(c.entries));
        EXPECT_EQ(box.tree(), c.tree);
    }
}

TEST(Walk, PathFieldsDataLengthsAndPadding) {
    TestArchive a;
    // A path field with bytes after its NUL: the data begins after the field.
    TestEntry padded = stored("p.txt", "PPPP");
    padded.name_field = std::string("p.txt\0\0junk\0", 12);
    a.entries.push_back(padded);
    // No data: the next entry starts at the next multiple of 4 after the field.
    a.entries.push_back(stored("empty", ""));
    // A compressed entry advances by its stream, not by its decoded size.
    a.entries.push_back(compressed("sub/dir/z", std::string(300, 'z')));
    // Data ending on a multiple of 4 leaves no pad; the next ends at 4n+1.
    a.entries.push_back(stored("q", std::string(3, 'q')));
    a.entries.push_back(stored("r", "r"));
    std::vector<uint32_t> offsets = entry_offsets(a);
    // The 12-byte path field and 4 data bytes end at 44, already a multiple of 4, so no pad
    // follows.
    EXPECT_EQ(offsets[1], 12u + 16 + 12 + 4);
    // The field "empty" with its NUL takes 6 bytes, and 2 pad bytes make it 8.
    EXPECT_EQ(offsets[2], offsets[1] + 16 + 8);
    // Header, path field and data take 16 + 2 + 3 = 21 bytes, so 3 pad bytes bring the distance to
    // 24.
    EXPECT_EQ(offsets[4] - offsets[3], 16u + 2 + 3 + 3);

    Sandbox box;
    RunResult r = run_archive(box, build_archive(a));
    // The stream length is taken from the builder, not fixed here. The percentage z_stream * 100 /
    // 300 is then z_stream / 3, rounded down.
    const uint32_t z_stream = a.entries[2].compressed_size;
    EXPECT_EQ(r.out,
              listing(file_lines("p.txt") + stored_lines(4) + file_lines("empty") +
                      stored_lines(0) + file_lines("sub/dir/z") +
                      compressed_lines(z_stream, 300, std::to_string(z_stream / 3) + "%") +
                      file_lines("q") + stored_lines(3) + file_lines("r") + stored_lines(1)));
    EXPECT_EQ(box.tree(), (Tree{{"p.txt", "PPPP"},
                                {"empty", ""},
                                {"sub/", ""},
                                {"sub/dir/", ""},
                                {"sub/dir/z", std::string(300, 'z')},
                                {"q", "qqq"},
                                {"r", "r"}}));
}

TEST(Walk, DamagedArchivesEndTheWalkAfterTheGoodEntries) {
    const std::string short_header =
        "\tNot a PRE archive: the file is shorter than its 12-byte header!\n";
    // The offset reported is where the damaged entry starts, not where the bytes run out.
    auto past_end = [](uint32_t at) {
        return "\tDamaged archive: the entry at offset " + std::to_string(at) +
               " runs past the end of the file!\n";
    };
    auto unterminated = [](uint32_t at) {
        return "\tDamaged archive: the path of the entry at offset " + std::to_string(at) +
               " is not terminated!\n";
    };
    struct Case {
        const char* what;
        std::string image;
        std::string entries;
    };
    // Keeps the good first entry, so the replaced one starts at 40 in each case. `cut` shortens
    // the finished image, and `end` overrides the header's end_offset.
    auto with_second = [](TestEntry second, std::optional<size_t> cut = std::nullopt,
                          std::optional<uint32_t> end = std::nullopt) {
        TestArchive a = worked_layout();
        a.entries[1] = second;
        a.truncate_to = cut;
        a.end_offset = end;
        return build_archive(a);
    };
    // All four bytes of this field are present, so the complaint is the missing NUL and not the
    // end of the file.
    TestEntry no_nul = stored("x", "1234");
    no_nul.name_field = "abcd";
    TestEntry long_name = stored("x", "1234");
    // Sums that wrap at 32 bits would let these sizes through: a path field at 56 plus 0xFFFFFFFF
    // wraps to 55, and data at 58 plus 0xFFFFFFF0 wraps to 42, both inside the image.
    long_name.name_length = 0xFFFFFFFF;
    TestEntry huge_stream = raw_stream("x", "abcd", 10);
    huge_stream.compressed_size = 0xFFFFFFF0;
    TestEntry huge_stored = stored("x", "abcd");
    huge_stored.uncompressed_size = 0xFFFFFFFF;
    TestEntry one_over = stored("x", "abcd");
    // The case below also cuts the image at 62, right after the four real bytes; otherwise a pad
    // byte would serve as the fifth.
    one_over.uncompressed_size = 5;
    const Case cases[] = {
        {"empty file", "", short_header},
        {"11 bytes", std::string(11, '\0'), short_header},
        {"a header only, end_offset past it",
         [] {
             TestArchive a;
             a.end_offset = 100;
             a.entry_count = 3;
             return build_archive(a);
         }(),
         past_end(12)},
        {"second header cut", with_second(stored("x", "1234"), 40 + 15), kEntry1 + past_end(40)},
        {"second path cut", with_second(stored("xyz", "1234"), 40 + 16 + 2),
         kEntry1 + past_end(40)},
        {"second data cut", with_second(stored("x", "1234"), 40 + 16 + 2 + 3),
         kEntry1 + past_end(40)},
        {"a path without its NUL", with_second(no_nul), kEntry1 + unterminated(40)},
        {"name_length near 2^32", with_second(long_name), kEntry1 + past_end(40)},
        {"compressed_size near 2^32", with_second(huge_stream), kEntry1 + past_end(40)},
        {"uncompressed_size near 2^32", with_second(huge_stored), kEntry1 + past_end(40)},
        {"data one byte past the end", with_second(one_over, 40 + 16 + 2 + 4),
         kEntry1 + past_end(40)},
        {"an end_offset past the image", with_second(stored("x", "1234"), std::nullopt, 200),
         kEntry1 + file_lines("x") + stored_lines(4) + past_end(64)},
    };
    // The cuts stop one byte short of the entry header, inside the path field, and one byte short
    // of the data. In the last case the image is sound but ends at 64, so an end_offset of 200
    // makes the walk look for a third entry there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        RunResult r = run_archive(box, c.image);
        EXPECT_EQ(r.out, listing(c.entries));
        EXPECT_EQ(r.status, status_for(c.entries));
        Tree t = box.tree();
        // The case with end_offset 200 extracts "x" properly, so it is dropped to let one
        // comparison serve all cases.
        t.erase("x");
        // An expected listing that begins with the first entry means that its file must survive
        // the damage after it; in the other cases nothing may be written.
        if (c.entries.find(kEntry1) == 0) {
            EXPECT_EQ(t, (Tree{{"a.txt", "hello"}}));
        } else {
            EXPECT_TRUE(t.empty());
        }
    }
}

}  // namespace
