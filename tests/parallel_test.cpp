// One job or many: the same listing, the same exit status and the same files,
// for real trees, for random archives whose paths meet each other, and for
// many directories at once over what stood there before.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "archive_builder.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    RunResult run;
    std::map<std::string, std::string> tree;
};

Outcome unpack(const std::string& image, int jobs, const RunLimits& base,
               const std::map<std::string, std::string>& before) {
    Sandbox box;
    box.put("t.pre", image);
    for (const auto& [path, data] : before)
        box.put(path, data);
    RunLimits limits = base;
    limits.jobs = jobs;
    Outcome o;
    o.run = box.run({"t.pre"}, limits);
    o.tree = box.tree();
    EXPECT_TRUE(box.outside().empty());
    return o;
}

void expect_same_at_any_jobs(const std::string& image, const RunLimits& limits = {},
                             const std::map<std::string, std::string>& before = {},
                             std::initializer_list<int> job_counts = {8}) {
    const Outcome one = unpack(image, 1, limits, before);
    for (int jobs : job_counts) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        const Outcome many = unpack(image, jobs, limits, before);
        EXPECT_EQ(one.run.status, many.run.status);
        EXPECT_EQ(one.run.out, many.run.out);
        EXPECT_TRUE(one.tree == many.tree) << "the trees differ";
    }
}

TEST(Parallel, ARealTreeUnpacksAlikeAtOneAndEightJobs) {
    std::vector<TestEntry> entries;
    std::error_code ec;
    int n = 0;
    for (auto it = fs::recursive_directory_iterator("/usr/include/linux", ec);
         !ec && it != fs::end(it) && entries.size() < 800; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        const std::string data = read_file(it->path().string());
        const std::string rel = it->path().lexically_relative("/usr/include").generic_string();
        entries.push_back(++n % 3 ? compressed(rel, data, 1 + n % 9) : stored(rel, data));
    }
    // One entry large enough to be written while it is decoded.
    std::string big;
    for (int i = 0; big.size() < (12u << 20); ++i)
        big += "a long entry, line " + std::to_string(i % 5003) + "\n";
    entries.push_back(compressed("big/entry.txt", big, 1));
    ASSERT_GT(entries.size(), 100u);
    expect_same_at_any_jobs(build_archive(entries));
}

// Paths from a handful of names, so that they meet: the same path twice, a
// file where a later entry needs a directory and the other way round, names
// that differ only in case, "." components and both separators.
TEST(Parallel, RandomArchivesWithMeetingPathsUnpackAlike) {
    const char* names[] = {"a", "b", "A", "c.txt", "."};
    std::mt19937 rng(4242);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestArchive archive;
        const int count = 5 + static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) {
            std::string path;
            const int depth = 1 + static_cast<int>(rng() % 3);
            for (int d = 0; d < depth; ++d) {
                if (d)
                    path += rng() % 2 ? "/" : "\\";
                path += names[rng() % 5];
            }
            std::string data(rng() % 3000, 'x');
            for (char& c : data)
                c = static_cast<char>(rng() % 4 ? 'a' + rng() % 3 : rng());
            archive.entries.push_back(rng() % 2 ? compressed(path, data) : stored(path, data));
        }
        std::string image = build_archive(archive);
        if (rng() % 3 == 0)
            image.resize(image.size() - rng() % (image.size() / 2));  // a damaged tail
        RunLimits limits;
        if (rng() % 4 == 0 && !Platform::is_windows())
            limits.file_size = 1000 + rng() % 2000;  // some writes fail
        expect_same_at_any_jobs(image, limits, {}, {2, 3, 16});
    }
}

// Entries that take turns among many directories, so that their shards run
// at once, over a tree that already holds some of their names: the same
// path again while the first is in flight, a file where a later entry needs
// a directory and a directory where a later entry puts a file, names that
// differ only in case (one name where the platform folds case).
TEST(Parallel, ManyDirectoriesAtOnceUnpackAlike) {
    TestArchive archive;
    std::map<std::string, std::string> before;
    for (int i = 0; i < 2400; ++i) {
        const std::string dir = "d" + std::to_string(i % 48);
        std::string path = dir + (i % 2 ? "/" : "\\") + "f" + std::to_string(i % 97);
        if (i % 11 == 0)
            path = dir + "/Same.txt";
        else if (i % 13 == 0)
            path = dir + "/SAME.TXT";
        else if (i % 17 == 0)
            path = dir + "/node";  // a file here, then a directory below
        else if (i % 19 == 0)
            path = dir + "/node/x" + std::to_string(i % 5);
        const std::string data = path + " #" + std::to_string(i);
        archive.entries.push_back(i % 3 ? stored(path, data) : compressed(path, data));
        if (i % 23 == 0)
            before[dir + "/f" + std::to_string(i % 97)] = "what stood here";
    }
    before["d5/node/x1"] = "a directory stands where a later entry puts a file";
    expect_same_at_any_jobs(build_archive(archive), {}, before, {2, 3, 16});
}

// A file still in flight where an entry after others needs a directory: the
// entries between share their directories, and the one that needs it waits
// all the same.
TEST(Parallel, AFileInFlightIsWaitedForPastEntriesBetween) {
    const std::vector<std::vector<const char*>> cases = {
        {"x", "y/z", "x/w"},
        {"a/x", "a/y/z", "a/y/v", "a/x/w"},
        {"a/b/x", "a/b/y", "a/b/x/c", "a/b/z"},
        {"p/q", "p/r/s", "p/r/q", "p/q/t", "p/r/q/u"},
        {"q/.", "q/w", "q/./v"},
    };
    for (const auto& paths : cases) {
        SCOPED_TRACE(paths.back());
        TestArchive archive;
        for (const char* path : paths)
            archive.entries.push_back(stored(path, std::string("of ") + path));
        expect_same_at_any_jobs(build_archive(archive), {}, {}, {2, 8});
    }
}

}  // namespace
