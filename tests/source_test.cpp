// The walk over a source that fails or comes short: the pinned line at the
// pinned place, the entries before it extracted, the file it was writing not
// put in place, for one job and for several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "archive.h"
#include "archive_builder.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// Reads of a memory archive stop short at `fail_at`, as on a device that
// fails there or a file that shrank to that length.
class FailingSource : public ByteSource {
  public:
    FailingSource(const std::string& bytes, uint64_t fail_at)
        : inner_(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
          fail_at_(fail_at) {}
    uint64_t length() const override { return inner_.length(); }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        if (offset >= fail_at_)
            return 0;
        const uint64_t before = fail_at_ - offset;
        return inner_.read_at(offset, buffer, before < size ? static_cast<size_t>(before) : size);
    }

  private:
    MemorySource inner_;
    uint64_t fail_at_;
};

std::string walk_in(const Sandbox& box, const ByteSource& source, int jobs) {
    const fs::path old = fs::current_path();
    fs::current_path(box.root());
    testing::internal::CaptureStdout();
    walk_archive(source, jobs);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    fs::current_path(old);
    return out;
}

TEST(Source, AReadThatComesShortEndsTheWalkInPlace) {
    std::string text;
    for (int i = 0; text.size() < 700000; ++i)
        text += "row " + std::to_string(i % 1013) + " of a long text\n";
    TestArchive archive;
    archive.entries = {stored("one", "first"), compressed("two/x", text), stored("three", "3")};
    const std::string image = build_archive(archive);
    const std::vector<uint32_t> at = entry_offsets(archive);
    const TestEntry& two = archive.entries[1];
    const std::string one_lines = file_lines("one") + stored_lines(5);
    const std::string two_lines =
        file_lines("two/x") +
        compressed_lines(
            two.compressed_size, two.uncompressed_size,
            std::to_string(uint64_t{two.compressed_size} * 100 / two.uncompressed_size) + "%");
    const std::string cannot_read = "\tCould not read this file!\n";
    struct Case {
        const char* where;
        uint64_t fail_at;
        std::string listing;
        std::map<std::string, std::string> tree;
    };
    const Case cases[] = {
        {"in the first header", at[0] + 5, cannot_read, {}},
        {"in a stored entry's data", at[0] + 16 + 4 + 2, one_lines + cannot_read, {}},
        {"in a path field", at[1] + 18, one_lines + cannot_read, {{"one", "first"}}},
        {"in a compressed stream",
         at[1] + 16 + 6 + two.compressed_size / 2,
         one_lines + two_lines + cannot_read,
         {{"one", "first"}, {"two/", ""}}},
        {"in the last entry's data",
         at[2] + 16 + 6,
         one_lines + two_lines + file_lines("three") + stored_lines(1) + cannot_read,
         {{"one", "first"}, {"two/", ""}, {"two/x", "(the whole text)"}}},
    };
    for (const Case& c : cases) {
        for (int jobs : {1, 8}) {
            SCOPED_TRACE(std::string(c.where) + ", jobs " + std::to_string(jobs));
            Sandbox box;
            box.put("three", "what stood here before");
            FailingSource source(image, c.fail_at);
            EXPECT_EQ(walk_in(box, source, jobs), c.listing);
            std::map<std::string, std::string> tree = box.tree();
            if (tree.count("two/x") && tree["two/x"] == text)
                tree["two/x"] = "(the whole text)";
            EXPECT_EQ(tree, c.tree) << "no temporary file is left either";
            EXPECT_EQ(read_file(box.path("three")), "what stood here before");
        }
    }
}

}  // namespace
