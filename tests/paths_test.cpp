#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "archive.h"
#include "sandbox.h"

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
    for (const char* path : {"", "file.txt", "a..b/c.txt", "a/./b.txt", ".", "./a", "a/b/", "...",
                             "..a", "a..", "a/.../b", "a//b\\\\c", " .. ", ".x/..y"}) {
        EXPECT_TRUE(check_path(path)) << path;
    }
}

// Runs mkdirs in a fresh output root and gives back the rewritten path.
class Mkdirs : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(sandbox_.root());
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    std::string make(std::string path) {
        mkdirs(&path[0]);
        EXPECT_EQ(fs::current_path(), fs::path(sandbox_.root())) << "output root not current";
        return path;
    }

    Sandbox sandbox_;
    fs::path old_cwd_;
};

TEST_F(Mkdirs, MakesEachDirectoryAndRewritesSeparators) {
    struct Case {
        const char* path;
        const char* rewritten;
        std::map<std::string, std::string> tree;
    };
    const Case cases[] = {
        {"file.txt", "file.txt", {}},
        {"", "", {}},
        {"a/b/c.txt", "a\\b\\c.txt", {{"a/", ""}, {"a/b/", ""}}},
        {"a\\b\\c.txt", "a\\b\\c.txt", {{"a/", ""}, {"a/b/", ""}}},
        {"a//b/c.txt", "a\\\\b\\c.txt", {{"a/", ""}, {"a/b/", ""}}},
        {"./a/b.txt", ".\\a\\b.txt", {{"a/", ""}}},
        {"a/b/", "a\\b\\", {{"a/", ""}, {"a/b/", ""}}},
        {"a\\/b", "a\\\\b", {{"a/", ""}}},
    };
    for (const Case& c : cases) {
        Sandbox fresh;
        fs::current_path(fresh.root());
        std::string path = c.path;
        mkdirs(&path[0]);
        EXPECT_EQ(fs::current_path(), fs::path(fresh.root())) << c.path;
        EXPECT_EQ(path, c.rewritten) << c.path;
        EXPECT_EQ(fresh.tree(), c.tree) << c.path;
        fs::current_path(sandbox_.root());
    }
}

TEST_F(Mkdirs, EntersExistingDirectoriesAndKeepsThem) {
    sandbox_.put("a/b/keep.txt", "kept");
    EXPECT_EQ(make("a/b/c/d.txt"), "a\\b\\c\\d.txt");
    EXPECT_EQ(read_file(sandbox_.path("a/b/keep.txt")), "kept");
    EXPECT_EQ(sandbox_.tree(),
              (std::map<std::string, std::string>{{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}}));
}

TEST_F(Mkdirs, StopsAtAFileInTheWay) {
    sandbox_.put("a", "a file");
    EXPECT_EQ(make("a/b/c.txt"), "a\\b/c.txt");
    EXPECT_TRUE(sandbox_.tree().empty()) << "nothing may be made, not even b in the root";
}

}  // namespace
