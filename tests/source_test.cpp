// Extraction over a source that fails or comes short: the walk ends in its
// place, the entries before it are extracted, the file it was writing is not
// put in place, and no later entry is reported, for one job and for several.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "archive_builder.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

using namespace quarnix;

namespace {

// Reads of a memory archive stop short at `fail_at`, as on a device that
// fails there or a file that shrank to that length; past `heal_at` they work
// again, as on a device with one bad stretch.
class FailingSource : public Source {
  public:
    FailingSource(const std::string& bytes, uint64_t fail_at, uint64_t heal_at = UINT64_MAX)
        : bytes_(bytes), fail_at_(fail_at), heal_at_(heal_at) {}
    uint64_t length() const override { return bytes_.size(); }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        uint64_t end = bytes_.size();
        if (offset < heal_at_ && end > fail_at_)
            end = fail_at_;
        if (offset >= end)
            return 0;
        const size_t n = end - offset < size ? static_cast<size_t>(end - offset) : size;
        std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }

  private:
    const std::string& bytes_;
    uint64_t fail_at_;
    uint64_t heal_at_;
};

// Every event of an extraction, one line each.
std::string extract_events(const Archive& archive, const std::string& root, int jobs,
                           Status* status = nullptr) {
    std::string events;
    ExtractOptions options;
    options.jobs = jobs;
    options.on_entry = [&](const Entry& entry, const EntryResult& result) {
        events += entry.path + ": " + status_text(result.status) + "\n";
    };
    options.on_end = [&](Status end, uint64_t offset) {
        events += std::string("end: ") + status_text(end) + " at " + std::to_string(offset) + "\n";
    };
    const Status result = extract(archive, root, options);
    if (status)
        *status = result;
    return events;
}

TEST(Source, AReadThatComesShortEndsTheWalkInPlace) {
    std::string text;
    for (int i = 0; text.size() < 700000; ++i)
        text += "row " + std::to_string(i % 1013) + " of a long text\n";
    TestArchive archive;
    archive.entries =
        with_true_crcs({stored("one", "first"), compressed("two/x", text), stored("three", "3")});
    const std::string image = build_archive(archive);
    const std::vector<uint32_t> at = entry_offsets(archive);
    const TestEntry& two = archive.entries[1];
    struct Case {
        const char* where;
        uint64_t fail_at;
        std::string events;
        std::map<std::string, std::string> tree;
    };
    const std::string in_header = "end: read failed at " + std::to_string(at[0]) + "\n";
    const std::string in_path = "end: read failed at " + std::to_string(at[1]) + "\n";
    const Case cases[] = {
        {"in the first header", at[0] + 5, in_header, {}},
        {"in a stored entry's data", at[0] + 16 + 4 + 2, "one: read failed\n", {}},
        {"in a path field", at[1] + 18, "one: ok\n" + in_path, {{"one", "first"}}},
        {"in a compressed stream",
         at[1] + 16 + 6 + two.compressed_size / 2,
         "one: ok\ntwo/x: read failed\n",
         {{"one", "first"}, {"two/", ""}}},
        {"in the last entry's data",
         at[2] + 16 + 6,
         "one: ok\ntwo/x: ok\nthree: read failed\n",
         {{"one", "first"}, {"two/", ""}, {"two/x", "(the whole text)"}}},
    };
    for (const Case& c : cases) {
        for (int jobs : {1, 8}) {
            SCOPED_TRACE(std::string(c.where) + ", jobs " + std::to_string(jobs));
            Sandbox box;
            box.put("three", "what stood here before");
            std::unique_ptr<Archive> a =
                Archive::from_source(std::make_unique<FailingSource>(image, c.fail_at));
            ASSERT_TRUE(a);
            Status status = Status::ok;
            EXPECT_EQ(extract_events(*a, box.root(), jobs, &status), c.events);
            EXPECT_EQ(status, Status::read_failed);
            std::map<std::string, std::string> tree = box.tree();
            if (tree.count("two/x") && tree["two/x"] == text)
                tree["two/x"] = "(the whole text)";
            EXPECT_EQ(tree, c.tree) << "no temporary file is left either";
            EXPECT_EQ(read_file(box.path("three")), "what stood here before");
        }
    }
}

// The entries after one whose data failed are in flight with it when there
// are several jobs, and readable: none of them is put in place or reported.
TEST(Source, NoEntryAfterAFailedReadIsPutInPlace) {
    std::string text;
    for (int i = 0; text.size() < 700000; ++i)
        text += "row " + std::to_string(i % 1013) + " of a long text\n";
    TestArchive archive;
    archive.entries = {stored("one", "first"), compressed("two", text)};
    for (int i = 0; i < 40; ++i)
        archive.entries.push_back(stored("later" + std::to_string(i), "readable"));
    archive.entries = with_true_crcs(archive.entries);
    const std::string image = build_archive(archive);
    const std::vector<uint32_t> at = entry_offsets(archive);
    const uint64_t bad = at[1] + 16 + 4 + archive.entries[1].compressed_size / 2;
    for (int jobs : {1, 2, 8}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        Sandbox box;
        std::unique_ptr<Archive> a =
            Archive::from_source(std::make_unique<FailingSource>(image, bad, bad + 1));
        ASSERT_TRUE(a);
        Status status = Status::ok;
        EXPECT_EQ(extract_events(*a, box.root(), jobs, &status), "one: ok\ntwo: read failed\n");
        EXPECT_EQ(status, Status::read_failed);
        EXPECT_EQ(box.tree(), (std::map<std::string, std::string>{{"one", "first"}}));
    }
}

}  // namespace
