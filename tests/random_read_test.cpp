// Reads at offsets of a compressed entry, in any order and from a cold or an
// emptied cache, against the bytes one forward read gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "quarnix/quarnix.h"
#include "reference_lzss.h"

using namespace quarnix;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// An LZSS stream written item by item, counting what it decodes to.
class StreamWriter {
  public:
    void literal(unsigned char c) {
        item(true);
        stream_ += static_cast<char>(c);
        ++produced_;
    }
    // A copy of `length` (3..18) bytes from ring position `position`.
    void copy(unsigned position, unsigned length) {
        item(false);
        stream_ += static_cast<char>(position & 0xFF);
        stream_ += static_cast<char>(((position >> 4) & 0xF0) | (length - 3));
        produced_ += length;
    }
    // Where the ring writes the next output byte.
    unsigned ring_position() const { return static_cast<unsigned>((4078 + produced_) % 4096); }
    uint64_t produced() const { return produced_; }
    const std::string& stream() const { return stream_; }

  private:
    void item(bool literal) {
        if (items_ == 8) {
            flag_at_ = stream_.size();
            stream_ += '\0';
            items_ = 0;
        }
        if (literal)
            stream_[flag_at_] = static_cast<char>(stream_[flag_at_] | (1 << items_));
        ++items_;
    }
    std::string stream_;
    size_t flag_at_ = 0;
    int items_ = 8;
    uint64_t produced_ = 0;
};

std::string decoded(const std::string& stream, uint32_t size) {
    std::string out(size, '\0');
    out.resize(reference_unlzss(reinterpret_cast<unsigned char*>(&out[0]), size,
                                reinterpret_cast<const unsigned char*>(stream.data()),
                                static_cast<uint32_t>(stream.size())));
    return out;
}

std::string read_at(const Archive& archive, const Entry& entry, uint64_t offset, size_t size,
                    Status* status) {
    std::string out(size, '\0');
    size_t got = 0;
    *status = archive.read_at(entry, offset, &out[0], size, &got);
    out.resize(got);
    return out;
}

Entry only_entry(const Archive& archive) {
    Entry only;
    archive.for_each_entry([&](const Entry& e) {
        only = e;
        return false;
    });
    return only;
}

std::string text(size_t size) {
    std::string t;
    for (uint64_t i = 0; t.size() < size; ++i)
        t += "row " + std::to_string(i * 2654435761u % 1000003) + "\n";
    t.resize(size);
    return t;
}

struct Read {
    uint64_t offset;
    size_t size;
};

// An entry whose stream copies, all through its first few KiB, from the
// parts of the ring that still hold its initial spaces, then goes on as
// plain data past several seek points: each read gives the bytes of one
// decoding, from a fresh archive and from one whose cache has let go of
// every segment.
TEST(RandomRead, CopiesFromTheInitialSpacesAreRightAtEveryOffset) {
    StreamWriter w;
    for (unsigned k = 0; w.produced() < 2000; ++k) {
        w.literal(static_cast<unsigned char>('a' + k % 26));
        // Positions past what the output has overwritten so far, up to where
        // it began: still spaces.
        w.copy(2100 + (k * 131) % 1900, 3 + k % 16);
    }
    std::mt19937 rng(7);
    while (w.produced() < 3 * kMiB + 12345) {
        if (rng() % 8 == 0)
            w.copy((w.ring_position() + 4096 - 300) % 4096, 3 + rng() % 16);
        else
            w.literal(static_cast<unsigned char>(rng()));
    }
    const uint32_t size = static_cast<uint32_t>(w.produced());
    const std::string want = decoded(w.stream(), size);
    ASSERT_EQ(want.size(), size);
    ASSERT_EQ(want.substr(1, 3), "   ") << "the fixture copies spaces";
    const std::string image = build_archive({raw_stream("e", w.stream(), size)});
    const Read reads[] = {{0, 1},          {0, 64},          {1, 40},          {17, 5},
                          {100, 3000},     {1999, 2},        {4095, 2},        {0, 5000},
                          {kMiB - 3, 10},  {kMiB + 20, 100}, {2 * kMiB, 4096}, {size - 1, 1},
                          {size - 70, 70}, {3000, 2 * kMiB}};
    for (const Read& r : reads) {
        SCOPED_TRACE("at " + std::to_string(r.offset) + ", " + std::to_string(r.size) + " bytes");
        const std::unique_ptr<Archive> cold = Archive::from_memory(image.data(), image.size());
        ASSERT_TRUE(cold);
        Status status;
        EXPECT_EQ(read_at(*cold, only_entry(*cold), r.offset, r.size, &status),
                  want.substr(r.offset, r.size));
        EXPECT_EQ(status, Status::ok);
    }
    // Every seek point known, then the cache emptied: each read decodes
    // again from the point before it, the first from the initial ring.
    const std::unique_ptr<Archive> warm = Archive::from_memory(image.data(), image.size());
    ASSERT_TRUE(warm);
    const Entry e = only_entry(*warm);
    Status status;
    EXPECT_EQ(read_at(*warm, e, size - 1, 1, &status), want.substr(size - 1));
    warm->set_cache_size(0);
    for (const Read& r : reads) {
        SCOPED_TRACE("emptied, at " + std::to_string(r.offset));
        EXPECT_EQ(read_at(*warm, e, r.offset, r.size, &status), want.substr(r.offset, r.size));
        EXPECT_EQ(status, Status::ok);
    }
}

// Reads backwards, far then near, repeated, across every seek point and from
// several threads give the bytes of one forward read; and the seek points
// they leave serve the next reader, whatever the cache keeps.
TEST(RandomRead, ReadsInAnyOrderGiveTheBytesOfOneForwardRead) {
    const std::string content = text(3 * kMiB + 777);
    const std::string image = build_archive({compressed("e", content, 1)});
    const size_t size = content.size();
    // Backwards, in pieces that straddle the seek points.
    std::vector<Read> backwards;
    for (uint64_t end = size; end > 0;) {
        const uint64_t begin = end > 300000 ? end - 300000 : 0;
        backwards.push_back({begin, static_cast<size_t>(std::min<uint64_t>(end - begin, 70000))});
        end = begin;
    }
    // Back before the end is known, so that earlier segments are decoded
    // again while later seek points are still to be found.
    const std::vector<Read> back_and_on = {
        {2 * kMiB + 5, 10}, {10, 10}, {kMiB + 3, 10}, {0, 3 * kMiB}, {size - 10, 10}};
    const std::vector<Read> far_then_near = {{size - 10, 10},
                                             {0, 10},
                                             {2 * kMiB + 5, 50000},
                                             {kMiB - 10, 20},
                                             {size - kMiB, kMiB},
                                             {5, 5},
                                             {5, 5},
                                             {5, 5},
                                             {kMiB - 10, 20}};
    // Reads that begin at each offset where a seek point may fall.
    std::vector<Read> at_points;
    for (uint64_t k = 1; k <= 3; ++k) {
        for (uint64_t at = k * kMiB; at < k * kMiB + 40 * k; ++at)
            at_points.push_back({at, 3});
    }
    struct Order {
        const char* name;
        const std::vector<Read>* reads;
    };
    const Order orders[] = {{"back and on", &back_and_on},
                            {"backwards", &backwards},
                            {"far then near", &far_then_near},
                            {"at points", &at_points}};
    for (const uint64_t cache : {uint64_t{64} << 20, kMiB + kMiB / 10, uint64_t{0}}) {
        const std::unique_ptr<Archive> a = Archive::from_memory(image.data(), image.size());
        ASSERT_TRUE(a);
        a->set_cache_size(cache);
        const Entry e = only_entry(*a);
        for (const Order& order : orders) {
            if (cache == 0 && order.reads == &at_points)
                continue;  // one decoding a read: too slow for little more
            for (const Read& r : *order.reads) {
                SCOPED_TRACE(std::string(order.name) + " with a cache of " + std::to_string(cache) +
                             ", at " + std::to_string(r.offset));
                Status status;
                ASSERT_EQ(read_at(*a, e, r.offset, r.size, &status),
                          content.substr(r.offset, r.size));
                ASSERT_EQ(status, Status::ok);
            }
        }
        // Several threads, each in its own order.
        std::vector<std::thread> threads;
        std::vector<int> wrong(6, 0);
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                std::vector<Read> reads = backwards;
                reads.insert(reads.end(), far_then_near.begin(), far_then_near.end());
                std::shuffle(reads.begin(), reads.end(), std::mt19937(t));
                for (const Read& r : reads) {
                    Status status;
                    if (read_at(*a, e, r.offset, r.size, &status) !=
                            content.substr(r.offset, r.size) ||
                        status != Status::ok)
                        ++wrong[t];
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(wrong, std::vector<int>(6, 0)) << "with a cache of " << cache;
        // The next reader, through the seek points all that left, with
        // nothing kept: the whole entry forward, then backwards.
        a->set_cache_size(0);
        std::string forward;
        for (uint64_t at = 0; at < size; at += kMiB - 7) {
            Status status;
            forward += read_at(*a, e, at, kMiB - 7, &status);
            EXPECT_EQ(status, Status::ok);
        }
        EXPECT_TRUE(forward == content) << "with a cache of " << cache;
        for (size_t i = 0; i < backwards.size(); i += 3) {
            Status status;
            EXPECT_EQ(read_at(*a, e, backwards[i].offset, backwards[i].size, &status),
                      content.substr(backwards[i].offset, backwards[i].size));
        }
    }
}

}  // namespace
