// Broken archives and failing disks: every fault is reported in its line, and
// the entries after it are not lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "archive_builder.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// The line numbers start again after 37 lines, so longer texts repeat themselves and give the
// compressor something to refer back to.
std::string text_of(int lines) {
    std::string t;
    for (int i = 0; i < lines; ++i)
        t += "line " + std::to_string(i % 37) + " of the text\n";
    return t;
}

// Several entries, stored and compressed, with paths in both styles.
std::vector<TestEntry> several_entries() {
    // The empty last entry matters for the truncations: it has no data, so a cut can reach only
    // its header or its path.
    return {stored("one.txt", "first entry"), compressed("dir/two.txt", text_of(40)),
            stored("dir\\sub\\three.bin", std::string(37, '\x03')),
            compressed("four.txt", text_of(5)), stored("five", "")};
}

// The lines an intact entry must give. A compressed size of 0 marks a stored entry. Otherwise the
// uncompressed size divides, so a compressed entry handed in here must not be empty.
std::string entry_lines(const TestEntry& e) {
    std::string lines = file_lines(e.path, e.crc);
    if (e.compressed_size == 0)
        return lines + stored_lines(e.uncompressed_size);
    return lines +
           compressed_lines(
               e.compressed_size, e.uncompressed_size,
               std::to_string(uint64_t{e.compressed_size} * 100 / e.uncompressed_size) + "%");
}

// A compressed entry holds only its packed bytes, so its text is made again and picked by path.
// Another compressed entry in several_entries() needs its own case here, or it is expected to hold
// text_of(40).
std::string content_of(const TestEntry& e) {
    return e.compressed_size == 0 ? e.data : (e.path == "four.txt" ? text_of(5) : text_of(40));
}

TEST(Faults, EveryTruncationOfAnArchive) {
    const std::vector<TestEntry> entries = several_entries();
    TestArchive archive;
    archive.entries = entries;
    const std::string image = build_archive(archive);
    const std::vector<uint32_t> offsets = entry_offsets(archive);
    // Runs through each length from 0 to one byte short of the whole, with a new box each time so
    // that no file of an earlier cut is counted.
    for (size_t cut = 0; cut < image.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Sandbox box;
        box.put("t.pre", image.substr(0, cut));
        RunResult r = box.run({"t.pre"});
        std::string expected = banner() + archive_line("t.pre");
        Tree tree;
        if (cut < 12) {
            expected += "\tNot a PRE archive: the file is shorter than its 12-byte header!\n";
        } else {
            for (size_t i = 0; i < entries.size(); ++i) {
                const TestEntry& e = entries[i];
                // An entry takes 16 bytes of fixed fields, the path with one byte to end it, and
                // the data: 16 + 7 + 1 + 11 = 35 for one.txt. A cut exactly at data_end leaves the
                // entry whole.
                const size_t data_end = offsets[i] + 16 + e.path.size() + 1 + e.data.size();
                if (data_end > cut) {
                    // A cut entry gets this one line in place of its own and makes no file. The
                    // walk ends there, so later entries are not mentioned, but those before it
                    // stay extracted.
                    expected += "\tDamaged archive: the entry at offset " +
                                std::to_string(offsets[i]) + " runs past the end of the file!\n";
                    break;
                }
                expected += entry_lines(e);
                std::string path = e.path;
                std::replace(path.begin(), path.end(), '\\', '/');
                tree[path] = content_of(e);
                for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path())
                    tree[p.generic_string() + "/"] = "";
            }
        }
        EXPECT_EQ(r.out, expected + Platform::pause_text());
        EXPECT_EQ(r.status, status_for(expected));
        EXPECT_EQ(box.tree(), tree);
        EXPECT_TRUE(box.outside().empty());
    }
}

// Random damage to a valid archive: whatever the bytes, the program ends
// normally, writes only to standard output, leaves nothing beside the root,
// and its listing is framed as always.
TEST(Faults, RandomlyDamagedArchives) {
    TestArchive archive;
    archive.entries = several_entries();
    archive.entries.push_back(stored("../escape", "no"));
    const std::string image = build_archive(archive);
    // The seed is fixed and the standard fixes what mt19937 returns, so a failing round gives the
    // same bytes when run again.
    std::mt19937 rng(2026);
    for (int round = 0; round < 60; ++round) {
        std::string damaged = image;
        const int changes = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < changes; ++k) {
            const size_t at = rng() % damaged.size();
            // Size fields are worth hitting with large values.
            damaged[at] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng());
        }
        // About one round in four is also cut, possibly to nothing or to less than a header.
        if (rng() % 4 == 0)
            damaged.resize(rng() % damaged.size());
        SCOPED_TRACE("round " + std::to_string(round));
        Sandbox box;
        box.put("t.pre", damaged);
        RunResult r = box.run({"t.pre"});
        // With random bytes the exact lines are not known beforehand, so the exit status is
        // checked against what the program itself printed.
        EXPECT_EQ(r.status, status_for(r.out));
        EXPECT_EQ(r.out.rfind(banner() + archive_line("t.pre"), 0), 0u);
        const std::string pause = Platform::pause_text();
        // Stops the test if the output is shorter than the pause text; the subtraction below would
        // wrap around otherwise.
        ASSERT_GE(r.out.size(), pause.size());
        EXPECT_EQ(r.out.substr(r.out.size() - pause.size()), pause);
        EXPECT_TRUE(box.outside().empty());
    }
}

TEST(Faults, ADeclaredSizeNoStreamCanReachTakesNoMoreMemoryThanTheStreamGives) {
    // The flag byte 0x01 marks one literal, Z, and then references. The two that follow give 18
    // bytes each, so the stream yields 1 + 18 + 18 = 37.
    Sandbox box;
    // Six stream bytes cannot yield more than 54 bytes, whatever is declared.
    TestEntry liar = raw_stream("liar", std::string("\x01Z\xEE\xFF\x00\x0F", 6), 0xFFFFFFFF);
    box.put("t.pre", build_archive({liar, stored("after", "kept")}));
    RunLimits limits;
    // 64 MiB is far less than the 4 GiB declared, so reserving the declared size up front would
    // fail. Sanitizers reserve huge ranges of addresses themselves and could not start under such
    // a limit.
    if (!Platform::is_sanitized() && !Platform::is_windows())
        limits.address_space = 64u << 20;
    RunResult r = box.run({"t.pre"}, limits);
    EXPECT_EQ(r.out, banner() + archive_line("t.pre") + file_lines("liar") +
                         compressed_lines(6, 0xFFFFFFFF, "0%") +
                         "\t\t-Compressed data ended early: 37 of 4294967295 bytes!\n" +
                         file_lines("after") + stored_lines(4) + Platform::pause_text());
    EXPECT_EQ(box.tree(), (Tree{{"liar", std::string(37, 'Z')}, {"after", "kept"}}));
}

TEST(Faults, AnOutputRootThatIsAFileOrUnreadableArchives) {
    Sandbox box;
    box.put("out", "a file where the output directory should be");
    box.put("t.pre", build_archive({stored("x", "x")}));
    box.put("locked.pre", build_archive({stored("y", "y")}));
    fs::permissions(box.path("locked.pre"), fs::perms::none);
    const bool root = geteuid() == 0;  // permissions do not bind root
    // A file for the output directory: nothing is written anywhere else.
    RunResult r = box.run({"-o", "out", "t.pre"});
    // The root's failure is told once before the archives and again under the archive, whose
    // entries are then not listed at all.
    EXPECT_EQ(r.out, banner() + "Could not enter output directory out!\n" + archive_line("t.pre") +
                         "\tNot extracted: the output directory could not be entered!\n" +
                         Platform::pause_text());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(box.tree().empty());
    // The first run made nothing, so the same box serves again, this time without -o. The archive
    // that cannot be opened must not undo or hide the one before it.
    r = box.run({"t.pre", "locked.pre"});
    std::string expected = banner() + archive_line("t.pre") + file_lines("x") + stored_lines(1) +
                           archive_line("locked.pre");
    expected += root ? file_lines("y") + stored_lines(1)
                     : "\tCould not open this file, check to make sure it exists!\n";
    EXPECT_EQ(r.out, expected + Platform::pause_text());
    EXPECT_EQ(r.status, root ? 0 : 2);
    Tree tree = {{"x", "x"}};
    if (root)
        tree["y"] = "y";
    EXPECT_EQ(box.tree(), tree);
}

TEST(Faults, ADirectoryThatCannotBeWrittenIsReportedPerEntry) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    Sandbox box;
    box.make_dir("ro");
    fs::permissions(box.path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    box.put("t.pre",
            build_archive({stored("ro/a/x", "no"), stored("ro/y", "no"), stored("ok", "yes")}));
    // ro/a/x fails when its directory is to be made and ro/y when the file itself is, yet both
    // give the same line, and the entry outside ro is still written.
    RunResult r = box.run({"t.pre"});
    EXPECT_EQ(r.out, banner() + archive_line("t.pre") + file_lines("ro/a/x") + stored_lines(2) +
                         "\t\t-Could not create this file!\n" + file_lines("ro/y") +
                         stored_lines(2) + "\t\t-Could not create this file!\n" + file_lines("ok") +
                         stored_lines(3) + Platform::pause_text());
    EXPECT_EQ(box.tree(), (Tree{{"ro/", ""}, {"ok", "yes"}}));
}

}  // namespace
