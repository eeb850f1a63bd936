// An output root that already holds links, hard links and special files:
// nothing is ever written outside the root, nothing that stands at an
// entry's name is opened, and the run never hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "archive_builder.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// Every name below `dir` as it stands, links and special files not followed.
Tree describe(const std::string& dir) {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            t[rel] = "link to " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            t[rel + "/"] = "";
        } else if (fs::is_fifo(st)) {
            t[rel] = "fifo";
        } else if (fs::is_socket(st)) {
            t[rel] = "socket";
        } else {
            t[rel] = read_file(it->path().string());
        }
    }
    return t;
}

void make_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
}

const std::string kCannotCreate = "\t\t-Could not create this file!\n";

// In an expected tree: the link that the row made, still as it was made.
const std::string kLinkAsMade = "link to (as made)";

TEST(Safety, WhateverStandsInTheOutputRootStaysInsideIt) {
    struct Case {
        const char* name;
        bool posix_only;                              // wine follows links and special files
        std::function<void(const Sandbox&)> prepare;  // the root and "outside" beside it
        std::string path;                             // the entry that meets it
        bool created;                                 // the entry's file is made
        Tree root;                                    // the root afterwards, t.pre aside
    };
    const Case cases[] = {
        {"a link to a file outside at the file's name",
         true,
         [](const Sandbox& b) { fs::create_symlink(b.beside("outside/target"), b.path("a.txt")); },
         "a.txt",
         true,
         {{"a.txt", "new"}}},
        {"a dangling link at the file's name",
         true,
         [](const Sandbox& b) { fs::create_symlink(b.beside("outside/none"), b.path("a.txt")); },
         "a.txt",
         true,
         {{"a.txt", "new"}}},
        {"a hard link to a file outside at the file's name",
         false,
         [](const Sandbox& b) {
             fs::create_hard_link(b.beside("outside/target"), b.path("a.txt"));
         },
         "a.txt",
         true,
         {{"a.txt", "new"}}},
        {"a FIFO at the file's name",
         true,
         [](const Sandbox& b) { ASSERT_EQ(mkfifo(b.path("a.txt").c_str(), 0666), 0); },
         "a.txt",
         true,
         {{"a.txt", "new"}}},
        {"a socket at the file's name",
         true,
         [](const Sandbox& b) { make_socket(b.path("a.txt")); },
         "a.txt",
         true,
         {{"a.txt", "new"}}},
        {"a directory at the file's name",
         false,
         [](const Sandbox& b) { fs::create_directory(b.path("a.txt")); },
         "a.txt",
         false,
         {{"a.txt/", ""}}},
        {"a link to a directory outside where a directory is needed",
         true,
         [](const Sandbox& b) {
             fs::create_directory_symlink(b.beside("outside/dir"), b.path("d"));
         },
         "d\\new.txt",
         false,
         {{"d", kLinkAsMade}}},
        {"a dangling link where a directory is needed",
         true,
         [](const Sandbox& b) {
             fs::create_directory_symlink(b.beside("outside/none"), b.path("d"));
         },
         "d/new.txt",
         false,
         {{"d", kLinkAsMade}}},
        {"a link loop where a directory is needed",
         true,
         [](const Sandbox& b) { fs::create_directory_symlink("d", b.path("d")); },
         "d/new.txt",
         false,
         {{"d", "link to d"}}},
        {"a link to a directory outside at a deeper component",
         true,
         [](const Sandbox& b) {
             fs::create_directory(b.path("x"));
             fs::create_directory_symlink(b.beside("outside/dir"), b.path("x/d"));
         },
         "x/d/e/new.txt",
         false,
         {{"x/", ""}, {"x/d", kLinkAsMade}}},
        {"a link to a file where a directory is needed",
         true,
         [](const Sandbox& b) { fs::create_symlink(b.beside("outside/target"), b.path("d")); },
         "d/new.txt",
         false,
         {{"d", kLinkAsMade}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.posix_only && Platform::is_windows())
            continue;  // named in the test's header: wine sees through Unix links
        Sandbox box;
        fs::create_directories(box.beside("outside/dir"));
        { std::ofstream(box.beside("outside/target")) << "outside, untouched"; }
        const Tree outside_before = describe(box.beside("outside"));
        c.prepare(box);
        // The links' targets as they were made, for the expected tree.
        Tree expected_root = c.root;
        for (auto& [name, what] : expected_root) {
            if (what == kLinkAsMade)
                what = "link to " + fs::read_symlink(box.path(name)).string();  // as made
        }
        box.put("t.pre", build_archive({stored(c.path, "new"), stored("after", "kept")}));
        RunResult r = box.run({"t.pre"});
        EXPECT_EQ(r.out, banner() + archive_line("t.pre") + file_lines(c.path) + stored_lines(3) +
                             (c.created ? "" : kCannotCreate) + file_lines("after") +
                             stored_lines(4) + Platform::pause_text());
        EXPECT_EQ(r.status, c.created ? 0 : 2);
        // What the platform keeps in the root (wine's drive C:) is left out.
        Tree root;
        const std::vector<std::string> names = box.names();
        for (const auto& [name, what] : describe(box.root())) {
            const std::string top = name.substr(0, name.find('/'));
            if (top != "t.pre" && std::find(names.begin(), names.end(), top) != names.end())
                root[name] = what;
        }
        expected_root["after"] = "kept";
        EXPECT_EQ(root, expected_root);
        EXPECT_EQ(describe(box.beside("outside")), outside_before);
    }
}

// Names that Windows reads as devices in every directory: there, writing to
// them would reach the console or nothing while the run said it extracted
// them; elsewhere they are ordinary names.
TEST(Safety, DeviceNamesAreRefusedOnWindowsOnly) {
    const std::vector<std::string> devices = {"CON",   "nul.txt", "dir/Com1 .log", "LPT9.",
                                              "aux/x", "prn",     "a\\CoM9.tar.gz"};
    const std::vector<std::string> ordinary = {"CONSOLE", "COM0", "LPT", "nul_", "xcon"};
    std::vector<TestEntry> entries;
    std::string expected = banner() + archive_line("t.pre");
    Tree tree;
    for (const auto* names : {&devices, &ordinary}) {
        for (const std::string& name : *names) {
            entries.push_back(stored(name, "x"));
            expected += file_lines(name) + stored_lines(1);
            if (Platform::is_windows() && names == &devices) {
                expected += "\t\t-Unsafe path, not extracted!\n";
                continue;
            }
            std::string path = name;
            std::replace(path.begin(), path.end(), '\\', '/');
            tree[path] = "x";
            if (path.find('/') != std::string::npos)
                tree[path.substr(0, path.find('/')) + "/"] = "";
        }
    }
    Sandbox box;
    box.put("t.pre", build_archive(entries));
    RunResult r = box.run({"t.pre"});
    EXPECT_EQ(r.out, expected + Platform::pause_text());
    EXPECT_EQ(box.tree(), tree);
}

// While the program extracts below d again and again, d is swapped between a
// real directory and a link to a directory outside, as fast as can be.
TEST(Safety, ADirectorySwappedForALinkMidRunLetsNothingOut) {
    if (Platform::is_windows())
        GTEST_SKIP() << "wine sees through Unix links";
    Sandbox box;
    fs::create_directories(box.beside("outside"));
    std::vector<TestEntry> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back(stored("d/e/f" + std::to_string(i), "x"));
    box.put("t.pre", build_archive(entries));
    fs::create_directories(box.path("d/e"));
    fs::create_directory_symlink(box.beside("outside"), box.path("dlink"));
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread racer([&] {
        const std::string d = box.path("d"), link = box.path("dlink");
        while (!stop.load()) {
            if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    for (int run = 0; run < 15; ++run) {
        RunResult r = box.run({"t.pre"});
        EXPECT_EQ(r.status, status_for(r.out));
        ASSERT_TRUE(fs::is_empty(box.beside("outside"))) << "run " << run;
    }
    stop = true;
    racer.join();
    EXPECT_GT(swaps.load(), 0);
}

}  // namespace
