// Resource limits are budgets: few handles, deep paths and many files cost
// waiting, never an entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "sandbox.h"

namespace {

// The content of `depth` directories "d" below `root`, then the file "f",
// opened one below the other (the path is longer than the system takes whole).
std::string deep_file(const std::string& root, int depth) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return "(missing)";
    const int file = openat(fd, "f", O_RDONLY | O_NOFOLLOW);
    close(fd);
    if (file < 0)
        return "(missing)";
    char buffer[64];
    const ssize_t got = read(file, buffer, sizeof buffer);
    close(file);
    return got < 0 ? "(unreadable)" : std::string(buffer, static_cast<size_t>(got));
}

TEST(Limits, AnEntryFifteenHundredDirectoriesDeepNeedsFewHandles) {
    if (Platform::is_windows())
        GTEST_SKIP() << "handle limits are POSIX";
    std::string path;
    for (int i = 0; i < 1500; ++i)
        path += "d/";
    const std::string image = build_archive({stored(path + "f", "deep"), stored("after", "ok")});
    for (uint64_t handles : {1024, 64, 16}) {
        SCOPED_TRACE("open files " + std::to_string(handles));
        Sandbox box;
        box.put("t.pre", image);
        RunLimits limits;
        limits.open_files = handles;
        RunResult r = box.run({"t.pre"}, limits);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("Could not"), std::string::npos);
        EXPECT_EQ(deep_file(box.root(), 1500), "deep");
        EXPECT_EQ(read_file(box.path("after")), "ok");
    }
}

TEST(Limits, ManyFilesUnderFewHandlesAreAllExtracted) {
    if (Platform::is_windows())
        GTEST_SKIP() << "handle limits are POSIX";
    std::vector<TestEntry> entries;
    for (int d = 0; d < 20; ++d) {
        for (int f = 0; f < 60; ++f) {
            const std::string name = "dir" + std::to_string(d) + "/sub/f" + std::to_string(f);
            entries.push_back(f % 3 ? stored(name, name) : compressed(name, name + name + name));
        }
    }
    const std::string image = build_archive(entries);
    struct Case {
        uint64_t handles;
        int jobs;
    };
    for (const Case& c : {Case{24, 15}, Case{12, 15}, Case{12, 1}, Case{8, 4}}) {
        // A sanitizer's runtime needs a pipe of its own to check memory,
        // which a process at its last handle cannot make.
        if (Platform::is_sanitized() && c.handles < 24)
            continue;
        SCOPED_TRACE("open files " + std::to_string(c.handles) + ", jobs " +
                     std::to_string(c.jobs));
        Sandbox box;
        box.put("t.pre", image);
        RunLimits limits;
        limits.open_files = c.handles;
        limits.jobs = c.jobs;
        RunResult r = box.run({"t.pre"}, limits);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("Could not"), std::string::npos);
        for (const TestEntry& e : entries) {
            const std::string want = e.compressed_size ? e.path + e.path + e.path : e.path;
            ASSERT_EQ(read_file(box.path(e.path)), want) << e.path;
        }
    }
}

}  // namespace
