/*
 * Checks which archive paths are let through and how their directories are made. check_path and
 * check_path_here are called on bare strings, while the Mkdirs fixture moves the process into a
 * sandbox, opens it as the chain's root and calls mkdirs there. One chain serves every make() call
 * of a test, so directories opened for one path carry over to the next. SetUp and TearDown change
 * the working directory of the whole process, so these tests cannot share it with others running
 * at the same time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "extraction/paths.h"
#include "platform/platform.h"
#include "sandbox.h"

using namespace quarnix;

namespace fs = std::filesystem;

namespace {

TEST(CheckPath, RefusesWhatCouldLeaveTheOutputRoot) {
    for (const char* path : {"/a/b.txt", "\\a\\b.txt", "/", "\\", "C:\\x\\y.txt", "D:x\\y.txt",
                             "x/C:\\y\\f.txt", "a:", "file:stream", "..", "..\\x.txt", "../x.txt",
                             "a/../../x.txt", "a/b/../c.txt", "a/..", "a\\..\\", "a//..//b"}) {
        EXPECT_FALSE(check_path(path)) << path;
    }
}

TEST(CheckPath, AcceptsEverythingElse) {
    // A component counts as a parent when it is exactly "..": "...", "a.." and " .. " with its
    // spaces are plain names.
    for (const char* path : {"", "file.txt", "a..b/c.txt", "a/./b.txt", ".", "./a", "a/b/", "...",
                             "..a", "a..", "a/.../b", "a//b\\\\c", " .. ", ".x/..y"}) {
        EXPECT_TRUE(check_path(path)) << path;
    }
}

// check_path_here: a ":" is a byte like another where the system's names
// hold it so; everything else as check_path has it.
TEST(CheckPath, HereAColonIsPlainWhereTheSystemHoldsIt) {
    const bool plain = platform_colon_is_plain();
    for (const char* path : {"a:", "file:stream", "x/C:y", "C:x"})
        EXPECT_EQ(check_path_here(path), plain) << path;
    for (const char* path : {"/a", "\\a", "..", "a/../b", "x:/../y", "/C:x"})
        EXPECT_FALSE(check_path_here(path)) << path;
    for (const char* path : {"", "file.txt", "a..b/c.txt", "a/./b"})
        EXPECT_TRUE(check_path_here(path)) << path;
}

// Runs mkdirs with a chain rooted in a fresh output root and gives back the
// rewritten path.
class Mkdirs : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(sandbox_.root());
        chain_.root = open_output_root(".");
        ASSERT_TRUE(chain_.root);
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    // Takes the path by value because mkdirs rewrites it in place. The file name comes back as a
    // pointer, so it is copied before make returns, and only when a directory was returned.
    std::string make(std::string path, bool* made = nullptr, std::string* file = nullptr) {
        const char* file_name = nullptr;
        DirHandle dir = mkdirs(&chain_, &path[0], &file_name);
        if (made)
            *made = dir != nullptr;
        if (file && dir)
            *file = file_name;
        EXPECT_EQ(fs::current_path(), fs::path(sandbox_.root())) << "the working directory moved";
        return path;
    }

    Sandbox sandbox_;
    DirChain chain_;
    fs::path old_cwd_;
};

TEST_F(Mkdirs, MakesEachDirectoryAndRewritesSeparators) {
    struct Case {
        const char* path;
        const char* rewritten;
        const char* file;
        std::map<std::string, std::string> tree;
    };
    const Case cases[] = {
        {"file.txt", "file.txt", "file.txt", {}},
        {"", "", "", {}},
        {"a/b/c.txt", "a\\b\\c.txt", "c.txt", {{"a/", ""}, {"a/b/", ""}}},
        {"a\\b\\c.txt", "a\\b\\c.txt", "c.txt", {{"a/", ""}, {"a/b/", ""}}},
        {"a//b/c.txt", "a\\\\b\\c.txt", "c.txt", {{"a/", ""}, {"a/b/", ""}}},
        {"./a/b.txt", ".\\a\\b.txt", "b.txt", {{"a/", ""}}},
        {"a/b/", "a\\b\\", "", {{"a/", ""}, {"a/b/", ""}}},
        {"a\\/b", "a\\\\b", "b", {{"a/", ""}}},
    };
    for (const Case& c : cases) {
        Sandbox fresh;
        fs::current_path(fresh.root());
        DirChain chain;
        chain.root = open_output_root(".");
        std::string path = c.path;
        const char* file_name = nullptr;
        EXPECT_TRUE(mkdirs(&chain, &path[0], &file_name)) << c.path;
        EXPECT_EQ(path, c.rewritten) << c.path;
        EXPECT_STREQ(file_name, c.file) << c.path;
        EXPECT_EQ(fresh.tree(), c.tree) << c.path;
        // Steps back into the fixture's root before fresh goes out of scope, so the working
        // directory does not depend on its lifetime.
        fs::current_path(sandbox_.root());
    }
}

TEST_F(Mkdirs, EntersExistingDirectoriesAndKeepsThem) {
    sandbox_.put("a/b/keep.txt", "kept");
    EXPECT_EQ(make("a/b/c/d.txt"), "a\\b\\c\\d.txt");
    EXPECT_EQ(read_file(sandbox_.path("a/b/keep.txt")), "kept");
    // keep.txt, laid down by put(), is not in the expected tree, though its directories are; its
    // content is checked separately above.
    EXPECT_EQ(sandbox_.tree(),
              (std::map<std::string, std::string>{{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}}));
}

TEST_F(Mkdirs, StopsAtAFileInTheWay) {
    sandbox_.put("a", "a file");
    bool made = true;
    // Separators turn into "\" as the walk passes them: the first is rewritten before "a" proves
    // to be a file, and the second keeps its "/", which shows where mkdirs stopped.
    EXPECT_EQ(make("a/b/c.txt", &made), "a\\b/c.txt");
    EXPECT_FALSE(made);
    EXPECT_TRUE(sandbox_.tree().empty()) << "nothing may be made, not even b in the root";
}

TEST_F(Mkdirs, KeepsThePreviousPathOpenAndLeavesItWhereTheNextPathDoes) {
    make("a/b/x");
    // The last name of a path is the file and adds no handle, so a/b/x holds two: a and b.
    const std::vector<DirHandle> before = chain_.dirs;
    ASSERT_EQ(before.size(), 2u);
    make("a/b/y");
    EXPECT_EQ(chain_.dirs, before) << "an entry in the same directory opens nothing";
    make("a/c/z");
    ASSERT_EQ(chain_.dirs.size(), 2u);
    EXPECT_EQ(chain_.dirs[0], before[0]);
    EXPECT_NE(chain_.dirs[1], before[1]);
    EXPECT_EQ(chain_.names, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
