// What the writer checks before an archive stands: a stream no shorter than
// its data is stored instead, a file that changed while it was packed fails
// the run, and a run that fails leaves nothing beside the archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarnix/quarnix.h"
#include "sandbox.h"

using namespace quarnix;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1 << 20;

struct Written {
    std::string path;
    uint32_t size, compressed_size;
};

std::vector<Written> entries_of(const std::string& archive_path) {
    std::vector<Written> out;
    const std::unique_ptr<Archive> a = Archive::open(archive_path);
    if (!a)
        return out;
    a->for_each_entry([&](const Entry& e) {
        out.push_back({e.path, e.size, e.compressed_size});
        return true;
    });
    return out;
}

uint64_t stream_length(const std::string& data, int level) {
    std::vector<unsigned char> out(lzss_compress_bound(data.size()));
    return lzss_compress(out.data(), out.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), level);
}

// Names in the folder that are not `keep`: what a run left behind.
std::vector<std::string> left_in(const Sandbox& box, const std::vector<std::string>& keep) {
    std::vector<std::string> left;
    for (const std::string& name : box.names()) {
        if (std::find(keep.begin(), keep.end(), name) == keep.end())
            left.push_back(name);
    }
    return left;
}

// Data of `prefix` random bytes and a copy of their first 18: one
// back-reference, so that the stream's length moves with the prefix.
std::string with_one_copy(size_t prefix) {
    std::mt19937 rng(11);
    std::string data;
    for (size_t i = 0; i < prefix; ++i)
        data += static_cast<char>('a' + rng() % 26 + (rng() % 2) * 32);
    return data + data.substr(0, 18);
}

// An entry whose stream is exactly as long as its data is stored, and the
// archive says so; one a byte shorter is kept compressed.
TEST(WriterChecks, AStreamAsLongAsItsDataIsStored) {
    const int level = 6;
    std::map<int64_t, std::string> by_gain;  // stream length - size: data
    for (size_t prefix = 60; prefix < 300 && by_gain.size() < 64; ++prefix) {
        const std::string data = with_one_copy(prefix);
        by_gain.emplace(
            static_cast<int64_t>(stream_length(data, level)) - static_cast<int64_t>(data.size()),
            data);
    }
    for (const int64_t gain : {-1, 0, 1}) {
        ASSERT_TRUE(by_gain.count(gain)) << "no fixture whose stream is " << gain << " longer";
        const std::string& data = by_gain[gain];
        SCOPED_TRACE("stream " + std::to_string(gain) + " against " + std::to_string(data.size()));
        Sandbox box;
        box.put("on_disk", data);
        WriteOptions options;
        options.level = level;
        std::vector<Written> reported;
        options.on_entry = [&](const std::string& path, uint64_t size, uint64_t compressed) {
            reported.push_back(
                {path, static_cast<uint32_t>(size), static_cast<uint32_t>(compressed)});
        };
        std::unique_ptr<Writer> w = Writer::create(box.path("t.pre"), options);
        ASSERT_TRUE(w);
        ASSERT_EQ(w->add_bytes("bytes", data.data(), data.size()), Status::ok);
        ASSERT_EQ(w->add_file("file", box.path("on_disk")), Status::ok);
        ASSERT_EQ(w->finish(), Status::ok);
        const uint32_t size = static_cast<uint32_t>(data.size());
        const uint32_t compressed = gain < 0 ? static_cast<uint32_t>(size + gain) : 0;
        const std::vector<Written> got = entries_of(box.path("t.pre"));
        ASSERT_EQ(got.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(got[i].size, size);
            EXPECT_EQ(got[i].compressed_size, compressed) << got[i].path;
            EXPECT_EQ(reported[i].compressed_size, compressed) << reported[i].path;
        }
        const std::unique_ptr<Archive> a = Archive::open(box.path("t.pre"));
        a->for_each_entry([&](const Entry& e) {
            std::string content;
            EXPECT_EQ(a->read(e,
                              [&](const unsigned char* p, size_t n) {
                                  content.append(reinterpret_cast<const char*>(p), n);
                                  return true;
                              }),
                      Status::ok);
            EXPECT_TRUE(content == data) << e.path;
            return true;
        });
    }
}

// A file whose size is no longer the one it was added with, by a single
// byte, is reported as changed: no archive at all, nothing left beside it.
TEST(WriterChecks, AFileThatGrowsOrShrinksByAByteIsChanged) {
    const uint64_t sizes[] = {0, 10, kMiB, kMiB + 5, 2 * kMiB};
    for (const uint64_t size : sizes) {
        for (const int growth : {1, -1}) {
            if (size == 0 && growth < 0)
                continue;
            for (const int level : {0, 6}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + (growth > 0 ? "+1" : "-1") +
                             ", level " + std::to_string(level));
                Sandbox box;
                box.put("f", std::string(size, 'x'));
                box.put("g", "another file");
                WriteOptions options;
                options.level = level;
                std::unique_ptr<Writer> w = Writer::create(box.path("t.pre"), options);
                ASSERT_TRUE(w);
                ASSERT_EQ(w->add_file("g", box.path("g")), Status::ok);
                ASSERT_EQ(w->add_file("f", box.path("f")), Status::ok);
                fs::resize_file(box.path("f"), size + growth);
                EXPECT_EQ(w->finish(), Status::changed);
                EXPECT_EQ(w->failed_path(), box.path("f"));
                EXPECT_EQ(left_in(box, {"f", "g"}), std::vector<std::string>{});
            }
        }
    }
}

// A large file rewritten in place (its size kept) after its first block was
// read and before its last is reported as changed. The writer is held in
// its report of an earlier entry until the first block has been read and
// the workers have read what they may ahead (the kernel tells of each read),
// so that the rewrite falls between two blocks and later blocks can only be
// read after it.
TEST(WriterChecks, AFileRewrittenBetweenItsBlocksIsChanged) {
    for (const auto& [jobs, level] : {std::pair<int, int>{1, 0}, {2, 1}}) {
        {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", level " + std::to_string(level));
            Sandbox box;
            const uint64_t size = 12 * kMiB + 3;  // past what the writer reads ahead
            box.put("first", "a small file before it");
            box.put("big", std::string(size, 'a'));
            const std::string big = box.path("big");
            // An old modification time, so that the rewrite shows in it.
            const struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), old_times, 0), 0);
            const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, big.c_str(), IN_ACCESS), 0);
            bool first_block_read = false;
            WriteOptions options;
            options.jobs = jobs;
            options.level = level;
            options.on_entry = [&](const std::string& path, uint64_t, uint64_t) {
                if (path != "first")
                    return;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                char events[4096];
                // Then until the workers have read all they may ahead and
                // wait for this report: 50 ms without a read.
                auto quiet_since = std::chrono::steady_clock::now();
                while (std::chrono::steady_clock::now() < deadline &&
                       (!first_block_read || std::chrono::steady_clock::now() - quiet_since <
                                                 std::chrono::milliseconds(50))) {
                    if (read(watch, events, sizeof events) > 0) {
                        first_block_read = true;
                        quiet_since = std::chrono::steady_clock::now();
                    } else {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
                const int fd = open(big.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                const std::string other(64 << 10, 'b');
                for (uint64_t at = 0; at + other.size() <= size; at += 3 * kMiB)
                    ASSERT_EQ(pwrite(fd, other.data(), other.size(), static_cast<off_t>(at)),
                              static_cast<ssize_t>(other.size()));
                const struct timespec new_times[2] = {{2000000, 0}, {2000000, 0}};
                futimens(fd, new_times);
                close(fd);
            };
            std::unique_ptr<Writer> w = Writer::create(box.path("t.pre"), options);
            ASSERT_TRUE(w);
            ASSERT_EQ(w->add_file("first", box.path("first")), Status::ok);
            ASSERT_EQ(w->add_file("big", big), Status::ok);
            EXPECT_EQ(w->finish(), Status::changed);
            close(watch);
            EXPECT_TRUE(first_block_read) << "no read of the first block was seen";
            EXPECT_EQ(w->failed_path(), big);
            EXPECT_EQ(left_in(box, {"first", "big"}), std::vector<std::string>{});
        }
    }
}

// Whatever ends a run early leaves no temporary file beside the archive,
// and what stood at its path before stands there still.
TEST(WriterChecks, AFailedRunLeavesNoTemporaryFile) {
    struct Case {
        const char* what;
        Status status;
    };
    const Case cases[] = {{"a file gone before it is read", Status::cannot_open},
                          {"a file cut short", Status::changed},
                          {"a directory in place of a file", Status::changed}};
    for (const Case& c : cases) {
        for (const bool old : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (old ? ", over an old archive" : ""));
            Sandbox box;
            box.put("a", std::string(3 * kMiB, 'a'));
            box.put("f", std::string(2 * kMiB + 7, 'f'));
            if (old)
                box.put("t.pre", "the old archive");
            std::unique_ptr<Writer> w = Writer::create(box.path("t.pre"), WriteOptions());
            ASSERT_TRUE(w);
            ASSERT_EQ(w->add_file("a", box.path("a")), Status::ok);
            ASSERT_EQ(w->add_file("f", box.path("f")), Status::ok);
            fs::remove(box.path("f"));
            if (c.status == Status::changed && std::string(c.what).find("cut") != std::string::npos)
                box.put("f", std::string(kMiB, 'f'));
            else if (c.status == Status::changed)
                box.make_dir("f");
            EXPECT_EQ(w->finish(), c.status);
            EXPECT_EQ(w->temporary_path(), "");
            std::vector<std::string> keep = {"a", "f"};
            if (old)
                keep.push_back("t.pre");
            EXPECT_EQ(left_in(box, keep), std::vector<std::string>{});
            if (old) {
                EXPECT_EQ(read_file(box.path("t.pre")), "the old archive");
            }
        }
    }
}

}  // namespace
