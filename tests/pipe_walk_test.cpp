// The walk past damage from a pipe, where the archive's end is known only
// once it is met, as it is from the file: the same entries and stretches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "archive_builder.h"
#include "quarnix/quarnix.h"

using namespace quarnix;

namespace {

std::string walk_of(const Archive& archive) {
    std::string events;
    WalkOptions options;
    options.recover = true;
    options.on_skip = [&](uint64_t from, uint64_t to) {
        events += "skip " + std::to_string(from) + "-" + std::to_string(to) + "\n";
    };
    const Status status = archive.for_each_entry(
        [&](const Entry& e) {
            events += e.path + " at " + std::to_string(e.offset) + "\n";
            return true;
        },
        nullptr, options);
    return events + status_text(status);
}

// With a header that counts no entry, the entry area runs to the archive's
// end. The last entry (its CRC-32 wrong) ends exactly there, which is the end
// of the area and so takes it as it stands; from a pipe that end is met only
// past more than the pipe holds at once.
TEST(PipeWalk, AnEntryEndingAnAreaThatRunsToTheArchivesEndIsTakenFromAPipeToo) {
    std::string big(2200000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + (i >> 12));
    TestArchive damaged;
    damaged.entries = with_true_crcs({stored("big", big)});
    damaged.entries.push_back(stored("t", "data", 0x12345678));
    damaged.entry_count = 0;
    const std::string image = build_archive(damaged);
    const std::string want =
        "skip 0-12\nbig at 12\nt at " + std::to_string(entry_offsets(damaged).back()) + "\nok";
    const std::unique_ptr<Archive> file = Archive::from_memory(image.data(), image.size());
    ASSERT_TRUE(file);
    EXPECT_EQ(walk_of(*file), want);
    size_t at = 0;
    const std::unique_ptr<Archive> pipe =
        Archive::from_reader([&](unsigned char* buffer, size_t size) {
            const size_t n = std::min({size, size_t{1000}, image.size() - at});
            std::memcpy(buffer, image.data() + at, n);
            at += n;
            return n;
        });
    ASSERT_TRUE(pipe);
    EXPECT_EQ(walk_of(*pipe), want);
}

}  // namespace
