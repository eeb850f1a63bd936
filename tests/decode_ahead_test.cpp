// A large compressed entry read on through read_at is decoded ahead in
// pieces: the same bytes, results and seek points as one thread decoding
// segment after segment, whatever the threads, the piece size or the way
// the readers read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "codec/lzss_skip.h"
#include "quarnix/lzss.h"
#include "quarnix/quarnix.h"
#include "reader/archive_impl.h"
#include "streams.h"
#include "texts.h"

using namespace quarnix;

namespace {

// Bytes that fail to be read past `fail_from`, and tell whether a thread
// other than the one that made them read them, and how often that one did.
class FailingSource : public Source {
  public:
    // The image is held by reference and the two counters by plain pointer, so all three have to
    // outlive the source and the archive that owns it.
    FailingSource(const std::string& image, uint64_t fail_from, std::atomic<bool>* elsewhere,
                  std::atomic<int>* here)
        : image_(image), fail_from_(fail_from), elsewhere_(elsewhere), here_(here) {}
    uint64_t length() const override { return image_.size(); }
    // A read that crosses `fail_from_` comes back short and one that starts at or past it gives 0
    // bytes, while `length` goes on reporting the whole image. With `fail_from_` 100, a read of
    // 4096 bytes at 64 gets 36 bytes and the next one, at 100, gets none.
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        // Both counters are atomic because reads can arrive on several threads at once; the source
        // itself has no lock and changes nothing else.
        if (std::this_thread::get_id() != made_by_)
            elsewhere_->store(true);
        else
            ++*here_;
        // This has to come before the subtraction below, which is unsigned and would wrap to a
        // huge count for an offset past the end.
        if (offset >= image_.size())
            return 0;
        size_t n = std::min<uint64_t>(size, image_.size() - offset);
        if (offset + n > fail_from_)
            n = offset >= fail_from_ ? 0 : static_cast<size_t>(fail_from_ - offset);
        std::memcpy(buffer, image_.data() + offset, n);
        return n;
    }

  private:
    const std::string& image_;
    uint64_t fail_from_;
    std::atomic<bool>* elsewhere_;
    std::atomic<int>* here_;
    // Set while the source is being constructed, which `open` does on its caller's thread. Reads
    // count as "here" only if they are made on that same thread.
    std::thread::id made_by_ = std::this_thread::get_id();
};

// Members are destroyed in reverse order, so the archive goes before the counters its source
// writes to. The counters are on the heap so that their addresses stay the same when an `Opened`
// is moved.
struct Opened {
    // Before the archive, whose threads may read until it goes.
    std::unique_ptr<std::atomic<bool>> elsewhere = std::make_unique<std::atomic<bool>>(false);
    std::unique_ptr<std::atomic<int>> here = std::make_unique<std::atomic<int>>(0);
    std::unique_ptr<Archive> archive;
    std::vector<Entry> entries;
};

// The archive of `image` on `jobs` threads, every compressed entry read in
// pieces of `piece` bytes of stream; from a source that fails past
// `fail_from`.
Opened open(const std::string& image, int jobs, size_t piece = 4099,
            uint64_t fail_from = ~uint64_t{0}) {
    Opened o;
    o.archive = Archive::from_source(
        std::make_unique<FailingSource>(image, fail_from, o.elsewhere.get(), o.here.get()));
    // Threads and piece size are set before any entry's content is read, so every read a test
    // makes runs under them.
    o.archive->set_jobs(jobs);
    set_pieces(*o.archive, piece, 0);
    // Returning true keeps the walk going to the last entry. The copies let the tests pick an
    // entry by its index in the archive.
    o.archive->for_each_entry([&](const Entry& e) {
        o.entries.push_back(e);
        return true;
    });
    return o;
}

// What a reader in chunks of `chunk` bytes from `from` on gets: the call
// that fails (with its place and count), then the bytes.
std::string read_on(const Archive& archive, const Entry& entry, size_t chunk, uint64_t from = 0,
                    uint64_t until = ~uint64_t{0}) {
    // Failures are put in front of the bytes, so one string comparison covers the place, status,
    // count and content. A read without failures gives the bare bytes, which tests compare
    // directly with the original content.
    std::string calls;
    std::string bytes;
    std::vector<unsigned char> buffer(chunk);
    // `until` is checked only before a call, and each call asks for a full chunk, so the last one
    // can go past it. Callers that pass `until` therefore use a range that is a whole number of
    // chunks: 4 MiB in chunks of 131072 is exactly 32 calls.
    for (uint64_t at = from; at < entry.size && at < until;) {
        size_t got = 0;
        const Status status = archive.read_at(entry, at, buffer.data(), chunk, &got);
        // Appended before the status is looked at, so bytes handed out by a failing call are
        // compared too.
        bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
        if (status != Status::ok)
            calls += "at " + std::to_string(at) + ": " + status_text(status) + " " +
                     std::to_string(got) + "\n";
        // An ok call that gives no bytes also ends the loop, since `at` would never move on; the
        // missing bytes then show up in the caller's comparison.
        if (status != Status::ok || got == 0)
            break;
        at += got;
    }
    return calls + bytes;
}

// Runs a real decoder and the skipping pass side by side over the same input and the same output
// limits, and compares their whole state after every step, so a difference is caught at the step
// where it arises.
TEST(DecodeAhead, ThePassOverTheStreamStopsWhereDecodingStops) {
    std::mt19937 rng(5);
    const std::string refs = all_references(3000);
    // Some streams run out before their size is reached, others reach it with input left over. The
    // size 77777 is no multiple of 18: 4320 references of 18 bytes make 77760, so the size ends 17
    // bytes into the next one. The cut at 17 * 1000 + 4 leaves four bytes after the last whole
    // step of 17.
    const struct {
        std::string stream;
        uint32_t size;
    } streams[] = {{stream_of(words_of(300000)), 300000},
                   {stream_of(text_of(300000), 9), 300000},
                   {refs, 3000 * 8 * 18},
                   {refs.substr(0, 17 * 1000 + 4), 3000 * 8 * 18},
                   {refs, 77777},
                   {noise_of(50000), 200000}};
    for (const auto& s : streams) {
        for (int round = 0; round < 20; ++round) {
            LzssDecoder decoding;
            LzssDecoder skipping;
            lzss_decoder_init(&decoding, s.size);
            lzss_decoder_init(&skipping, s.size);
            // The largest room asked for is 18 + 59999 = 60017 bytes, which fits in the 70000
            // beyond the history. Decoding starts at `kLzssHistory`, so references that reach back
            // before the first byte find spaces.
            std::vector<unsigned char> window(kLzssHistory + 70000, ' ');
            const auto* data = reinterpret_cast<const unsigned char*>(s.stream.data());
            const unsigned char* in_decoded = data;
            const unsigned char* in_skipped = data;
            size_t pos = kLzssHistory;
            size_t chunk_end = 0;
            // The step limit only keeps a decoder that makes no progress from looping forever;
            // normally the loop ends when the size is reached or the input is used up.
            for (int step = 0; step < 100000 && decoding.remaining > 0; ++step) {
                // Input handed in chunks, rooms of any size from 18 on.
                if (static_cast<size_t>(in_decoded - data) == chunk_end)
                    chunk_end = std::min(s.stream.size(), chunk_end + 1 + rng() % 3000);
                if (static_cast<size_t>(in_decoded - data) == s.stream.size())
                    break;
                // Odd rounds use small rooms of 18 to 77 bytes, so that decoding stops very often;
                // even rounds go up to 60017.
                const size_t room = 18 + rng() % (round % 2 ? 60 : 60000);
                if (window.size() - pos < room)
                    pos = lzss_slide_window(window.data(), pos);
                const size_t before = pos;
                lzss_decode_window(&decoding, window.data(), pos + room, &pos, &in_decoded,
                                   data + chunk_end);
                // The skipping pass gets no window, only the room, and has to return the number of
                // bytes the decoder wrote into its own.
                const size_t skipped =
                    lzss_skip_window(&skipping, room, &in_skipped, data + chunk_end);
                ASSERT_EQ(skipped, pos - before);
                ASSERT_EQ(in_skipped, in_decoded);
                ASSERT_EQ(skipping.produced, decoding.produced);
                ASSERT_EQ(skipping.remaining, decoding.remaining);
                // Equal counts are not enough: these fields are carried into the next step, where
                // a difference would change how the following input is read.
                ASSERT_EQ(skipping.flags, decoding.flags);
                ASSERT_EQ(skipping.items, decoding.items);
                ASSERT_EQ(skipping.pending, decoding.pending);
            }
        }
    }
}

TEST(DecodeAhead, ReadsInChunksGiveTheOneThreadBytesAndSeekPoints) {
    const std::string refs = all_references(20000);
    const std::vector<TestEntry> entries = {
        good_compressed("words", words_of(3 << 20)),
        good_compressed("lines", text_of(2 << 20)),
        raw_stream("references", refs, 20000 * 8 * 18),
        good_compressed("noise", noise_of(1 << 20)),
    };
    const std::string image = build_archive(entries);
    // The single-threaded archive that every other result is measured against.
    const Opened one = open(image, 1);
    for (size_t e = 0; e < one.entries.size(); ++e) {
        const Entry& entry = one.entries[e];
        // The comma operator runs the full read first, for its effect on the archive, and only
        // then exports the seek points.
        const std::string points =
            (read_on(*one.archive, entry, 1 << 20), one.archive->export_seek_points(entry));
        ASSERT_FALSE(points.empty());
        for (size_t chunk : {4096, 65543, 1000000}) {
            const std::string expected = read_on(*one.archive, entry, chunk);
            for (int jobs : {2, 8}) {
                for (size_t piece : {0, 4099, 65536}) {
                    // A fresh archive for each combination, so that nothing decoded or recorded by
                    // an earlier read can help this one.
                    const Opened o = open(image, jobs, piece);
                    const std::string got = read_on(*o.archive, o.entries[e], chunk);
                    EXPECT_TRUE(o.elsewhere->load()) << "decoded on the reader's thread alone";
                    // Compared inside ASSERT_TRUE rather than ASSERT_EQ, so that a failure does
                    // not print megabytes of content.
                    ASSERT_TRUE(got == expected) << entry.path << " in chunks of " << chunk
                                                 << " on " << jobs << " threads, pieces " << piece;
                    EXPECT_EQ(o.archive->export_seek_points(o.entries[e]), points)
                        << entry.path << " in chunks of " << chunk << " on " << jobs
                        << " threads, pieces " << piece;
                }
            }
        }
    }
    EXPECT_FALSE(one.elsewhere->load()) << "decoded ahead on one thread";
}

TEST(DecodeAhead, RandomReadsAfterASequentialPassAreRight) {
    const std::string content = words_of(3 << 20);
    const std::string image = build_archive({good_compressed("e", content)});
    // No cache at all, one smaller than the content and one larger than it.
    for (uint64_t cache : {uint64_t{0}, uint64_t{1} << 20, uint64_t{64} << 20}) {
        const Opened o = open(image, 8);
        o.archive->set_cache_size(cache);
        ASSERT_TRUE(read_on(*o.archive, o.entries[0], 131072) == content);
        // Seeded anew for each cache size, so all three get the same 200 reads.
        std::mt19937 rng(3);
        for (int i = 0; i < 200; ++i) {
            const uint64_t at = rng() % content.size();
            const size_t size = 1 + rng() % 300000;
            // The range is one chunk long, so a single call has to fill it: after a short count
            // the loop would read again and overshoot. Near the end of the entry both the read and
            // `substr` stop at the last byte.
            EXPECT_TRUE(read_on(*o.archive, o.entries[0], size, at, at + size) ==
                        content.substr(at, size))
                << "at " << at << " cache " << cache;
        }
    }
}

TEST(DecodeAhead, AReaderThatStopsHalfWayLeavesTheRestToOthers) {
    // Longer than what is decoded ahead of a reader, so that the decode ahead
    // waits for the reader that stopped.
    const std::string content = rows_of(24 << 20);
    const std::string image = build_archive({good_compressed("e", content)});
    {
        const Opened o = open(image, 8, 0);
        const Entry& entry = o.entries[0];
        ASSERT_TRUE(read_on(*o.archive, entry, 131072, 0, 4 << 20) == content.substr(0, 4 << 20));
        // A read further on waits for the decode ahead, which passes what
        // nobody read to the cache, and a reader goes on from there with
        // what it decoded: nothing is decoded on the reader's thread.
        const uint64_t on = (12 << 20) + 131072;
        EXPECT_TRUE(read_on(*o.archive, entry, 131072, 12 << 20, on) ==
                    content.substr(12 << 20, 131072));
        // Taken after the jump to 12 MiB, whose own reads may fall on this thread; from here on
        // the count must stand still.
        const int here = o.here->load();
        EXPECT_TRUE(read_on(*o.archive, entry, 131072, on, 15 << 20) ==
                    content.substr(on, (15 << 20) - on));
        EXPECT_EQ(o.here->load(), here);
        // The last 100000 bytes take two calls, 65536 and 34464. The reads after this one go
        // backwards, to 10 MiB and then to the start.
        const uint64_t far = content.size() - 100000;
        EXPECT_TRUE(read_on(*o.archive, entry, 65536, far) == content.substr(far));
        EXPECT_TRUE(read_on(*o.archive, entry, 4096, 10 << 20, 11 << 20) ==
                    content.substr(10 << 20, 1 << 20));
        EXPECT_TRUE(read_on(*o.archive, entry, 1 << 20) == content);
    }
    // Stopped half way and never read again: the archive ends at once,
    // with every thread it started.
    const Opened o = open(image, 8, 0);
    // Only 1 MiB is read before `o` goes out of scope, so a thread still waiting for its reader
    // would show as a test that never ends.
    ASSERT_TRUE(read_on(*o.archive, o.entries[0], 131072, 0, 1 << 20) ==
                content.substr(0, 1 << 20));
}

TEST(DecodeAhead, ADamagedStreamIsToldAsOnOneThread) {
    const std::string content = words_of(2 << 20);
    TestEntry wrong = good_compressed("wrong", content);
    // The stream itself stays whole, so only the checksum comparison can notice this one.
    wrong.crc ^= 1;
    TestEntry cut = good_compressed("cut", content);
    cut.data.resize(cut.data.size() - 1000);
    // The recorded size follows the shortened data, so the archive's layout still adds up and only
    // the stream inside ends too soon.
    cut.compressed_size = static_cast<uint32_t>(cut.data.size());
    TestEntry in_group = good_compressed("in a group", content);
    in_group.data.resize(in_group.data.size() / 2 + 5);
    in_group.compressed_size = static_cast<uint32_t>(in_group.data.size());
    const std::string image =
        build_archive({wrong, cut, in_group, raw_stream("noise", noise_of(300000), 2 << 20)});
    const Opened one = open(image, 1);
    for (size_t e = 0; e < one.entries.size(); ++e) {
        const std::string expected = read_on(*one.archive, one.entries[e], 100000);
        EXPECT_NE(expected.find(e == 0 ? "ok" : "compressed data ended early"), std::string::npos)
            << one.entries[e].path;
        for (int jobs : {2, 8}) {
            const Opened o = open(image, jobs);
            // `expected` holds the offset and byte count of the failing call, so the threads have
            // to fail in the same call after handing out the same bytes.
            EXPECT_TRUE(read_on(*o.archive, o.entries[e], 100000) == expected)
                << one.entries[e].path << " on " << jobs << " threads";
            EXPECT_EQ(o.archive->export_seek_points(o.entries[e]),
                      one.archive->export_seek_points(one.entries[e]));
        }
    }
}

TEST(DecodeAhead, AnArchiveThatCannotBeReadIsToldAsOnOneThread) {
    const std::string content = words_of(2 << 20);
    const std::string image = build_archive({good_compressed("e", content)});
    // Failures near the start, part of the way in, and within the last 10 bytes of the image. Even
    // at 100 the listing has to succeed, since the entry is taken from it.
    for (uint64_t fail_from : {uint64_t{100}, uint64_t{300000}, image.size() - 10}) {
        const Opened one = open(image, 1, 4099, fail_from);
        const std::string expected = read_on(*one.archive, one.entries[0], 65536);
        EXPECT_NE(expected.find("read failed"), std::string::npos) << expected.substr(0, 80);
        for (int jobs : {2, 8}) {
            const Opened o = open(image, jobs, 4099, fail_from);
            EXPECT_TRUE(read_on(*o.archive, o.entries[0], 65536) == expected)
                << "failing from " << fail_from << " on " << jobs << " threads";
            // And again, where the decode ahead failed before.
            EXPECT_TRUE(read_on(*o.archive, o.entries[0], 65536) == expected);
        }
    }
}

TEST(DecodeAhead, ReadersAtOnceOfOneEntryAndOfAnotherGetTheirBytes) {
    const std::string first = words_of(3 << 20);
    const std::string second = rows_of(3 << 20);
    const std::string image =
        build_archive({good_compressed("first", first), good_compressed("second", second)});
    for (int jobs : {2, 8}) {
        const Opened o = open(image, jobs, 0);
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 6; ++t) {
            // `t` is captured by value because the loop changes it while the threads run;
            // everything else is shared by reference and outlives them, as they are joined below.
            readers.emplace_back([&, t] {
                const size_t e = t % 2;
                const std::string& content = e == 0 ? first : second;
                // Six chunk sizes, from 4096 for the first reader to 131072 for the last. Each
                // entry gets three readers, two from its start and one from a third of the way in.
                const size_t chunk = size_t{4096} << (t % 6);
                const uint64_t from = t < 4 ? 0 : content.size() / 3;
                if (read_on(*o.archive, o.entries[e], chunk, from) != content.substr(from))
                    ++wrong;
            });
        }
        for (std::thread& t : readers)
            t.join();
        EXPECT_EQ(wrong.load(), 0) << jobs << " threads";
    }
}

}  // namespace
