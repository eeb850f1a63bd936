// The ring that holds a stream's entries in flight: stretches taken front to
// back and given back in the same order never overlap one still held, and
// a stretch that does not fit beside those held is refused, not squeezed;
// what the stream lends is counted within the same bound.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "extraction/extraction.h"

using namespace quarnix::extraction;

namespace {

struct Held {
    unsigned char* at;
    uint64_t size;
    unsigned char mark;
};

// True when every stretch still held keeps the bytes written into it.
bool intact(const std::deque<Held>& held) {
    for (const Held& h : held) {
        for (uint64_t i = 0; i < h.size; ++i) {
            if (h.at[i] != h.mark)
                return false;
        }
    }
    return true;
}

TEST(DataRing, StretchesHeldNeverOverlapAndWhatDoesNotFitIsRefused) {
    const uint64_t capacity = data_ring_size();
    DataRing ring;
    std::deque<Held> held;
    uint64_t in_use = 0;
    unsigned char mark = 1;
    // Sizes that wrap the ring many times, with empty ones and one as large
    // as the ring between them.
    const std::vector<uint64_t> sizes = {capacity / 3, 0, capacity / 5, capacity / 2, 1,
                                         capacity,     7, capacity / 4, capacity / 3, 0};
    for (int round = 0; round < 40; ++round) {
        const uint64_t size = sizes[round % sizes.size()] + static_cast<uint64_t>(round % 3);
        const uint64_t want = size > capacity ? capacity : size;
        unsigned char* at = ring.take(want);
        while (!at && !held.empty()) {
            ring.give_back(false);
            in_use -= held.front().size;
            held.pop_front();
            at = ring.take(want);
        }
        ASSERT_NE(at, nullptr) << "an empty ring takes any stretch it can hold, round " << round;
        std::memset(at, mark, want);
        held.push_back(Held{at, want, mark});
        in_use += want;
        mark = static_cast<unsigned char>(mark % 250 + 1);
        ASSERT_TRUE(intact(held)) << "round " << round;
        ASSERT_LE(in_use, capacity);
    }
    EXPECT_EQ(ring.take(capacity + 1), nullptr);
}

// What a stream lends is only counted: from the oldest stretch still lent to
// the newest, at most the ring's capacity; one alone may be longer.
TEST(DataRing, LentStretchesAreCountedFromTheOldestToTheNewest) {
    const uint64_t capacity = data_ring_size();
    DataRing ring;
    EXPECT_TRUE(ring.count_lent(1000, capacity + 5)) << "alone, any length";
    EXPECT_FALSE(ring.count_lent(capacity + 1005, 0));
    ring.give_back(true);
    EXPECT_TRUE(ring.count_lent(5000, capacity / 2));
    EXPECT_TRUE(ring.count_lent(5000 + capacity / 2, capacity / 2)) << "exactly the capacity";
    EXPECT_FALSE(ring.count_lent(5000 + capacity, 1));
    ring.give_back(true);
    EXPECT_TRUE(ring.count_lent(5000 + capacity, 1));
    EXPECT_FALSE(ring.count_lent(5000 + capacity / 2 + capacity, 1));
    // The ring's own stretches are apart from what is lent.
    ASSERT_NE(ring.take(capacity), nullptr);
    ring.give_back(false);
    ring.give_back(true);
    ring.give_back(true);
    EXPECT_TRUE(ring.count_lent(100 * capacity, capacity));
}

}  // namespace
