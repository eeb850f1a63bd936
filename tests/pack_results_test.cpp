// prepack and pre create, end to end: the order of the entries they write,
// and what a run that cannot finish leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "programs.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> paths_in(const std::string& archive_path) {
    std::vector<std::string> paths;
    const auto archive = quarnix::Archive::open(archive_path);
    if (!archive)
        return {"(not an archive)"};
    archive->for_each_entry([&](const quarnix::Entry& e) {
        paths.push_back(e.path);
        return true;
    });
    return paths;
}

// Entries go in the order of their archive paths, whose separator is "\",
// whatever order the names have on the disk: "a0", "aB" and "a[" sort
// after "a/b" with "/" and before "a\b" with "\".
TEST(PackResults, EntriesAreInTheOrderOfTheirArchivePaths) {
    Sandbox box;
    // Made in an order of their own, so that the directory lists them so.
    for (const char* name : {"src/a~", "src/a/c/d", "src/a_b", "src/a[", "src/a/b", "src/aB",
                             "src/a0", "src/a.b", "src/a-b"})
        box.put(name, name);
    const RunResult r = box.run_tool(prepack_program(), {"-q", "t.pre", "src"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        paths_in(box.path("t.pre")),
        (std::vector<std::string>{"a-b", "a.b", "a0", "aB", "a[", "a\\b", "a\\c\\d", "a_b", "a~"}));
}

// A disk that fills up while the archive is written: the run fails, no
// temporary file is left, and an archive that stood there is kept.
TEST(PackResults, AFullDiskLeavesNoTemporaryFile) {
    if (Platform::is_windows())
        GTEST_SKIP() << "RLIMIT_FSIZE is a POSIX limit";
    std::mt19937 rng(3);
    std::string noise(3 << 20, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
    for (const bool old : {false, true}) {
        for (const char* level : {"-0", "-1"}) {
            SCOPED_TRACE(std::string(level) + (old ? ", over an old archive" : ""));
            Sandbox box;
            box.put("src/noise", noise);
            if (old)
                box.put("t.pre", "the old archive");
            RunLimits full;
            full.file_size = 1 << 20;
            const RunResult r =
                box.run_tool(prepack_program(), {"-q", level, "t.pre", "src"}, full);
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err, "");
            const std::vector<std::string> want =
                old ? std::vector<std::string>{"src", "t.pre"} : std::vector<std::string>{"src"};
            EXPECT_EQ(box.names(), want);
            if (old) {
                EXPECT_EQ(read_file(box.path("t.pre")), "the old archive");
            }
        }
    }
}

}  // namespace
