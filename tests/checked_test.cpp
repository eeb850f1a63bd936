// Checked reads through the library: every entry that extraction writes and
// Archive::read hands out is compared with the CRC-32 it carries as its bytes
// pass; a mismatch is reported with what the bytes give, and the bytes stay.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "archive_builder.h"
#include "programs.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

using namespace quarnix;

namespace {

// The row number wraps after 810, so long texts repeat themselves and compress, and the result
// depends on nothing but the size asked for. The last row is cut wherever that size falls.
std::string text(size_t size) {
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "row " + std::to_string(i % 811) + " of the text\n";
    t.resize(size);
    return t;
}

// One entry of each way of writing: stored (through the buffer), compressed
// in one window, and compressed past the size that a second thread writes.
struct Kind {
    const char* what;
    TestEntry entry;
    // The plain bytes that the CRC, the byte count and the extracted file are all compared with,
    // whichever way the entry is packed.
    std::string content;
};

std::vector<Kind> kinds() {
    // The large text is 9437184 + 123 = 9437307 bytes, so it cannot be divided into whole 1 MiB
    // windows and has to end on a partial one.
    const std::string small = text(5000), large = text((9 << 20) + 123);
    return {{"stored", stored("s", small), small},
            {"compressed", compressed("c", small), small},
            {"compressed and written by a second thread", compressed("big", large, 1), large}};
}

TEST(Checked, AWrongCrcIsReportedWithWhatTheBytesGiveAndTheBytesStay) {
    for (const Kind& kind : kinds()) {
        for (bool right : {true, false}) {
            // One job and eight must give the same events, status and files, so nothing below
            // depends on the number.
            for (int jobs : {1, 8}) {
                SCOPED_TRACE(std::string(kind.what) + (right ? ", right CRC" : ", wrong CRC") +
                             ", jobs " + std::to_string(jobs));
                TestEntry entry = kind.entry;
                // A wrong CRC differs from the true one in a single bit, so it can never equal
                // what the bytes give.
                entry.crc = crc_of(kind.content) ^ (right ? 0 : 0x00100000u);
                // The neighbours carry true CRCs. They show that a mismatch in the middle neither
                // stops the extraction nor spoils the entry after it.
                const std::string image = build_archive(
                    {stored("before", "b", crc_of("b")), entry, stored("after", "a", crc_of("a"))});
                std::unique_ptr<Archive> a = Archive::from_memory(image.data(), image.size());
                ASSERT_TRUE(a);
                Sandbox box;
                ExtractOptions options;
                options.jobs = jobs;
                std::string events;
                uint32_t computed = 0;
                // The callback appends to a plain string without a lock. It counts on calls that
                // come one at a time and in archive order, with eight jobs too, and the exact
                // comparison below checks that order.
                options.on_entry = [&](const Entry& e, const EntryResult& r) {
                    events += e.path + ": " + status_text(r.status) + "\n";
                    if (e.path == entry.path)
                        computed = r.crc;
                };
                const Status status = extract(*a, box.root(), options);
                EXPECT_EQ(events, "before: ok\n" + entry.path + ": " +
                                      (right ? "ok" : "wrong CRC-32") + "\nafter: ok\n");
                // One mismatch decides the status of the whole extraction, although the last entry
                // came out well.
                EXPECT_EQ(status, right ? Status::ok : Status::crc_mismatch);
                EXPECT_EQ(computed, crc_of(kind.content));
                const std::map<std::string, std::string> tree = box.tree();
                // This has to be an ASSERT, because at() below throws when the path is missing.
                ASSERT_EQ(tree.count(entry.path), 1u);
                // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both texts on a
                // failure, here up to 9 MiB each.
                EXPECT_TRUE(tree.at(entry.path) == kind.content) << "the bytes stay as they came";
                // Exactly the three entries: a leftover working file would be counted here.
                EXPECT_EQ(tree.size(), 3u);

                // Archive::read checks the same bytes.
                a->for_each_entry([&](const Entry& e) {
                    if (e.path != entry.path)
                        return true;
                    // Starts at 1 so that a read which never fills it in shows up in the
                    // comparison.
                    uint32_t crc = 1;
                    uint64_t out = 0;
                    const Status read = a->read_checked(
                        e,
                        [&](const unsigned char*, size_t size) {
                            out += size;
                            return true;
                        },
                        &crc);
                    EXPECT_EQ(read, right ? Status::ok : Status::crc_mismatch);
                    EXPECT_EQ(crc, crc_of(kind.content));
                    EXPECT_EQ(out, kind.content.size()) << "every byte goes out first";
                    // Set back, or the value from the checked read would satisfy the next
                    // comparison by itself.
                    crc = 1;
                    // The plain read still computes the CRC and hands it out, but returns ok even
                    // where the stored one is wrong.
                    EXPECT_EQ(a->read(
                                  e, [](const unsigned char*, size_t) { return true; }, &crc),
                              Status::ok)
                        << "unchecked";
                    EXPECT_EQ(crc, crc_of(kind.content));
                    return false;
                });
            }
        }
    }
}

TEST(Checked, AnExtractionThatDoesNotCheckTakesTheBytesAsTheyAre) {
    const std::string image =
        build_archive({stored("s", "stored", 0x1111), compressed("c", text(4000))});
    std::unique_ptr<Archive> a = Archive::from_memory(image.data(), image.size());
    ASSERT_TRUE(a);
    for (int jobs : {1, 8}) {
        Sandbox box;
        ExtractOptions options;
        options.jobs = jobs;
        // With the check off, a result is ok whatever CRC the entry carries, and its crc field
        // stays 0 instead of holding a computed value.
        options.check_crc = false;
        std::string events;
        options.on_entry = [&](const Entry& e, const EntryResult& r) {
            events += e.path + ": " + status_text(r.status) + " " + std::to_string(r.crc) + "\n";
        };
        EXPECT_EQ(extract(*a, box.root(), options), Status::ok);
        EXPECT_EQ(events, "s: ok 0\nc: ok 0\n");
    }
}

// Content goes out in windows of at most the 1 MiB that the contract names,
// stored or decoded, and the last window holds what is left.
TEST(Checked, ContentGoesOutInWindowsOfAtMostOneMebibyte) {
    // 2621440 bytes are two and a half windows, so both full windows and a shorter last one occur.
    const std::string data = text((5 << 20) / 2);
    const std::string image =
        build_archive(with_true_crcs({stored("s", data), compressed("c", data, 1)}));
    std::unique_ptr<Archive> a = Archive::from_memory(image.data(), image.size());
    ASSERT_TRUE(a);
    a->for_each_entry([&](const Entry& e) {
        SCOPED_TRACE(e.path);
        size_t most = 0, total = 0;
        EXPECT_EQ(a->read_checked(e,
                                  [&](const unsigned char*, size_t size) {
                                      most = size > most ? size : most;
                                      total += size;
                                      return true;
                                  }),
                  Status::ok);
        EXPECT_EQ(total, data.size());
        EXPECT_LE(most, size_t{1} << 20);
        // The largest window must reach at least 1048576 - 18 = 1048558 bytes. A decoded window
        // may therefore stop a little short of the limit, while a reader that hands out small
        // pieces fails.
        EXPECT_GE(most, (size_t{1} << 20) - 18) << "whole windows, not small pieces";
        return true;
    });
}

}  // namespace
