// pre mount, end to end: an archive built here mounted with libfuse, its
// tree and bytes read back through the kernel, then unmounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "archive_builder.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

bool can_mount() {
    return access("/dev/fuse", R_OK | W_OK) == 0 &&
           std::system("command -v fusermount3 >/dev/null") == 0;
}

// The tree below `root` as Sandbox::tree() shows one.
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).generic_string();
        tree[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : read_file(e.path());
    }
    return tree;
}

TEST(Mount, AnArchiveAsAReadOnlyFileSystem) {
    if (Platform::is_windows())
        GTEST_SKIP() << "pre mount is a Linux command";
    if (!can_mount())
        GTEST_SKIP() << "no /dev/fuse or fusermount3 here: nothing can be mounted";
    std::string big;
    for (uint64_t i = 0; big.size() < 3'000'000; ++i)
        big += "line " + std::to_string(i * 2654435761u % 1000003) + "\n";
    TestEntry damaged = compressed("broken", big.substr(0, 200000));
    damaged.data.resize(damaged.data.size() / 2);
    damaged.compressed_size = static_cast<uint32_t>(damaged.data.size());
    const std::string image = build_archive(
        {stored("a.txt", "first"), compressed("dir/big.txt", big), stored("dir\\sub\\c", "c"),
         stored("a.txt", "second"), stored("../escape", "x"), stored("/rooted", "x"),
         stored("C:drive", "x"), damaged});
    Sandbox box;
    box.put("t.pre", image);
    box.make_dir("mnt");
    const std::string mnt = box.path("mnt");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(PRE_BIN, PRE_BIN, "mount", "-f", box.path("t.pre").c_str(), mnt.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(mnt + "/a.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(mnt + "/a.txt")) << "the mount did not come up";

    // The tree: both separators, the later duplicate, hostile paths left out;
    // every byte of the damaged entry before the damage, then EIO.
    std::map<std::string, std::string> tree = tree_of(mnt);
    const std::string broken = tree.count("broken") ? tree["broken"] : "(missing)";
    tree.erase("broken");
    EXPECT_EQ(tree, (std::map<std::string, std::string>{{"a.txt", "second"},
                                                        {"dir/", ""},
                                                        {"dir/big.txt", big},
                                                        {"dir/sub/", ""},
                                                        {"dir/sub/c", "c"}}));
    EXPECT_EQ(fs::file_size(mnt + "/broken"), 200000u);
    {
        const int fd = open((mnt + "/broken").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string got;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
        EXPECT_LT(n, 0) << "the bytes past the damage give an error";
        EXPECT_EQ(errno, EIO);
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), 200000u);
        EXPECT_EQ(got, big.substr(0, got.size()));
        close(fd);
    }

    // Random offsets in the entry of several windows.
    const int fd = open((mnt + "/dir/big.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t seed = 7;
    for (int i = 0; i < 100; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t offset = (seed >> 20) % big.size();
        char buffer[4096];
        const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        ASSERT_GT(n, 0);
        ASSERT_EQ(std::string(buffer, static_cast<size_t>(n)), big.substr(offset, 4096));
    }
    close(fd);

    // Read-only: every write fails.
    EXPECT_LT(open((mnt + "/a.txt").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_LT(open((mnt + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(mkdir((mnt + "/d").c_str(), 0755), 0);

    // Unmounting ends the process, with status 0.
    EXPECT_EQ(std::system(("fusermount3 -u " + mnt).c_str()), 0);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::is_empty(mnt));
}

}  // namespace
