// A stream's bytes lent without a copy: what a lease holds is the stream's
// bytes at its offsets, across the stream's blocks, for as long as the lease
// lives (past what the stream lets go, past the stream itself); bytes not yet
// read or let go are never lent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reader/forward_source.h"
#include "texts.h"

using namespace quarnix;

namespace {

// A stream of `bytes` that gives at most `most` bytes a read.
Reader reader_of(const std::string& bytes, size_t most) {
    auto at = std::make_shared<size_t>(0);
    return [bytes, most, at](unsigned char* buffer, size_t size) {
        size_t n = bytes.size() - *at;
        n = n < size ? n : size;
        n = n < most ? n : most;
        bytes.copy(reinterpret_cast<char*>(buffer), n, *at);
        *at += n;
        return n;
    };
}

std::string lent_bytes(const StreamLease& lease) {
    std::string got;
    for (uint64_t at = 0; at < lease.size();) {
        const unsigned char* bytes;
        const size_t n = lease.span(at, &bytes);
        EXPECT_GT(n, 0u);
        got.append(reinterpret_cast<const char*>(bytes), n);
        at += n;
    }
    return got;
}

TEST(StreamLease, LentBytesAreTheStreamsForAsLongAsTheLeaseLives) {
    const std::string data = noise_of(5 * kStreamBlock + 12345, 3u);
    std::vector<StreamLease> leases(4);
    struct Stretch {
        uint64_t offset, size;
    };
    // Inside one block, across one boundary, across several, empty.
    const Stretch stretches[] = {{100, 5000},
                                 {kStreamBlock - 7, 20},
                                 {kStreamBlock / 2, 3 * kStreamBlock + 99},
                                 {2 * kStreamBlock, 0}};
    {
        ForwardSource source(reader_of(data, 300000));
        StreamLease probe;
        unsigned char byte;
        // Nothing is lent before it is read.
        EXPECT_FALSE(source.lend(0, 10, &probe));
        source.hold(0);
        ASSERT_EQ(source.read_at(4 * kStreamBlock + 100, &byte, 1), 1u);
        for (size_t i = 0; i < leases.size(); ++i)
            ASSERT_TRUE(source.lend(stretches[i].offset, stretches[i].size, &leases[i])) << i;
        EXPECT_FALSE(source.lend(4 * kStreamBlock, kStreamBlock, &probe))
            << "past the furthest read";
        EXPECT_FALSE(probe.lent());
        // The stream reads on to its end and lets go of all but its last.
        source.hold(UINT64_MAX);
        ASSERT_EQ(source.read_at(data.size() - 1, &byte, 1), 1u);
        EXPECT_EQ(source.read_at(100, &byte, 1), 0u) << "let go by the stream";
        EXPECT_FALSE(source.lend(100, 10, &probe));
        EXPECT_TRUE(source.lend(data.size() - 10, 10, &probe));
        EXPECT_EQ(lent_bytes(probe), data.substr(data.size() - 10));
    }
    for (size_t i = 1; i < leases.size(); ++i) {
        SCOPED_TRACE(i);
        const Stretch& s = stretches[i];
        EXPECT_EQ(lent_bytes(leases[i]), data.substr(s.offset, s.size));
        // Read at the stream's own offsets; before or past them, nothing.
        std::string read(s.size, '\0');
        EXPECT_EQ(leases[i].read_at(s.offset, reinterpret_cast<unsigned char*>(&read[0]), s.size),
                  s.size);
        EXPECT_EQ(read, data.substr(s.offset, s.size));
        unsigned char byte;
        EXPECT_EQ(leases[i].read_at(s.offset + s.size, &byte, 1), 0u);
        EXPECT_EQ(leases[i].read_at(s.offset - 1, &byte, 1), 0u);
    }
}

// A search past damage may start in the pad bytes before the entry it held
// the stream at: a little before the mark stays readable, wherever the mark
// falls among the blocks.
TEST(ForwardSource, ALittleBeforeTheMarkStaysReadable) {
    const std::string data = noise_of(6 * kStreamBlock, 9u);
    ForwardSource source(reader_of(data, 1 << 20));
    unsigned char byte;
    source.hold(kStreamBlock + 2);
    ASSERT_EQ(source.read_at(5 * kStreamBlock, &byte, 1), 1u);
    ASSERT_EQ(source.read_at(kStreamBlock - 3, &byte, 1), 1u);
    EXPECT_EQ(byte, static_cast<unsigned char>(data[kStreamBlock - 3]));
}

}  // namespace
