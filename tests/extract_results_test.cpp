// What an extraction ends with: from a stream read once as from the file,
// for any number of jobs asked for; and with files kept as asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "archive_builder.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

using namespace quarnix;

namespace {

struct Outcome {
    std::string events;
    Status status = Status::ok;
    std::map<std::string, std::string> tree;
};

Outcome extract_into(const Archive& archive, const Sandbox& box, ExtractOptions options) {
    Outcome o;
    options.on_entry = [&](const Entry& entry, const EntryResult& result) {
        o.events += entry.path + ": " + status_text(result.status) + " " +
                    std::to_string(result.decoded) + "\n";
    };
    options.on_end = [&](Status end, uint64_t offset) {
        o.events +=
            std::string("end: ") + status_text(end) + " at " + std::to_string(offset) + "\n";
    };
    o.status = extract(archive, box.root(), options);
    o.tree = box.tree();
    return o;
}

// The image handed over as a pipe hands it: a few bytes at a time, read by
// the walk's thread or by one of the stream's own ahead of it.
std::unique_ptr<Archive> as_stream(const std::string& image, size_t* at, bool ahead = false) {
    return Archive::from_reader(
        [&image, at](unsigned char* buffer, size_t size) {
            const size_t n = std::min({size, size_t{1000}, image.size() - *at});
            std::memcpy(buffer, image.data() + *at, n);
            *at += n;
            return n;
        },
        ahead);
}

// A stream of the caller's own making, which lends none of its bytes.
class OwnStream : public Source {
  public:
    explicit OwnStream(const std::string& image) : image_(image) {}
    uint64_t length() const override { return image_.size(); }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        if (offset >= image_.size())
            return 0;
        const size_t n = std::min(size, static_cast<size_t>(image_.size() - offset));
        std::memcpy(buffer, image_.data() + offset, n);
        return n;
    }
    bool sequential() const override { return true; }

  private:
    const std::string& image_;
};

std::string text(size_t size) {
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "line " + std::to_string(i % 311) + "\n";
    t.resize(size);
    return t;
}

// Stored and compressed entries, large ones too, a later entry of the same
// path, a stream that ends early, a refused path, a file where a directory
// is needed; whole, and cut inside its last entry's header. From a pipe (read
// ahead or not) and from a stream of the caller's own making alike.
TEST(ExtractResults, AStreamGivesWhatTheFileGivesForAnyJobs) {
    const std::vector<TestEntry> entries = {
        stored("a.txt", "first"),
        stored("dir/long", text(5 << 20)),
        compressed("dir/big.txt", text(3 << 20)),
        stored("dir/sub/s", text(600 << 10)),
        stored("a.txt", "second"),
        raw_stream("short",
                   std::string("\x07"
                               "abc",
                               4),
                   100),
        stored("../escape", "x"),
        stored("dir/big.txt/under", "x"),
        compressed("z/last", text(200000)),
    };
    TestArchive cut;
    cut.entries = entries;
    // Inside the last entry's header: where it ends shows before its data,
    // which a stream could not show before reading it.
    cut.truncate_to = entry_offsets(cut).back() + 10;
    for (const std::string& image : {build_archive(entries), build_archive(cut)}) {
        for (const int jobs : {0, 1, 8}) {
            SCOPED_TRACE(std::to_string(image.size()) + " bytes, jobs " + std::to_string(jobs));
            ExtractOptions options;
            options.jobs = jobs;
            Sandbox from_file, from_stream;
            const std::unique_ptr<Archive> file = Archive::from_memory(image.data(), image.size());
            ASSERT_TRUE(file);
            const Outcome want = extract_into(*file, from_file, options);
            size_t at = 0;
            const std::unique_ptr<Archive> stream = as_stream(image, &at);
            ASSERT_TRUE(stream);
            const Outcome got = extract_into(*stream, from_stream, options);
            EXPECT_EQ(got.events, want.events);
            EXPECT_EQ(got.status, want.status);
            EXPECT_TRUE(got.tree == want.tree) << "the trees differ";
            EXPECT_EQ(got.tree.size(), want.tree.size());
            Sandbox from_ahead;
            size_t ahead_at = 0;
            const std::unique_ptr<Archive> ahead = as_stream(image, &ahead_at, true);
            ASSERT_TRUE(ahead);
            const Outcome read_ahead = extract_into(*ahead, from_ahead, options);
            EXPECT_EQ(read_ahead.events, want.events);
            EXPECT_EQ(read_ahead.status, want.status);
            EXPECT_TRUE(read_ahead.tree == want.tree) << "the trees differ";
            Sandbox from_own;
            const std::unique_ptr<Archive> own =
                Archive::from_source(std::unique_ptr<Source>(new OwnStream(image)));
            ASSERT_TRUE(own);
            const Outcome mine = extract_into(*own, from_own, options);
            EXPECT_EQ(mine.events, want.events);
            EXPECT_EQ(mine.status, want.status);
            EXPECT_TRUE(mine.tree == want.tree) << "the trees differ";
        }
    }
}

// Keeping what stands is no failure: an extraction that meets only files it
// keeps, or those and files it writes, ends with ok.
TEST(ExtractResults, KeptFilesAreNoFailure) {
    const std::string image =
        build_archive(with_true_crcs({stored("a", "new a"), compressed("dir/b", text(5000)),
                                      stored("c", "new c"), stored("c", "c again")}));
    for (const bool all_there : {true, false}) {
        for (const int jobs : {1, 8}) {
            SCOPED_TRACE(std::string(all_there ? "all there" : "some there") + ", jobs " +
                         std::to_string(jobs));
            Sandbox box;
            box.put("a", "old a");
            box.put("dir/b", "old b");
            if (all_there)
                box.put("c", "old c");
            const std::unique_ptr<Archive> a = Archive::from_memory(image.data(), image.size());
            ExtractOptions options;
            options.jobs = jobs;
            options.keep_existing = true;
            const Outcome o = extract_into(*a, box, options);
            EXPECT_EQ(o.status, Status::ok);
            EXPECT_EQ(o.events, std::string("a: already exists 5\ndir/b: already exists 5000\n") +
                                    (all_there ? "c: already exists 5\n" : "c: ok 5\n") +
                                    "c: already exists 7\n");
            std::map<std::string, std::string> want = {{"dir/", ""}};
            if (!all_there)
                want["c"] = "new c";
            EXPECT_EQ(o.tree, want);
        }
    }
}

}  // namespace
