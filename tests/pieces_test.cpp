// A large compressed entry read in pieces on several threads: the same
// bytes, CRC-32 and result as the one-thread decoder, at every piece size
// and number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "quarnix/quarnix.h"
#include "reader/archive_impl.h"
#include "reader/parallel_decode.h"
#include "sandbox.h"
#include "streams.h"

namespace {

using quarnix::Archive;
using quarnix::Entry;
using quarnix::Status;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string text(size_t n) {
    static const char* const words[] = {"archive ", "entry ", "ring ", "window ", "piece ",
                                        "the ",     "of ",    "and\n", "stream ", "group "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n)
        s += words[rng() % 10];
    s.resize(n);
    return s;
}

// Runs of 1 to 5000 equal bytes out of a, b and c. A reference gives 18 bytes at most, so a longer
// run has to be spread over several.
std::string runs(size_t n) {
    std::mt19937 rng(11);
    std::string s;
    while (s.size() < n)
        s.append(1 + rng() % 5000, static_cast<char>('a' + rng() % 3));
    s.resize(n);
    return s;
}

// A 4096-byte phrase over and over: every byte after the first phrase owes
// something to the output before any piece it lies in.
std::string every_4k(size_t n) {
    const std::string phrase = random_bytes(4096, 3);
    std::string s;
    while (s.size() < n)
        s += phrase;
    s.resize(n);
    return s;
}

// 4096 literals and then references, 18 bytes each, to the write position
// itself: the stream repeats its first 4096 bytes without end, and no byte of
// a piece is known before the piece before it is.
std::string self_references(size_t groups) {
    std::string s;
    const std::string literals = random_bytes(4096, 5);
    for (size_t i = 0; i < 4096; i += 8) {
        // A flag byte of 0xFF marks the next eight items as literals, so 512 such groups carry the
        // 4096 bytes.
        s += '\xFF';
        s += literals.substr(i, 8);
    }
    uint32_t written = 4096;
    for (size_t g = 0; g < groups; ++g) {
        s += '\0';
        for (int item = 0; item < 8; ++item) {
            // The decoder's ring has 4096 places and its first byte goes to 4078, so the write
            // position is 4078 plus the bytes written, modulo 4096. The first reference has
            // written = 4096 and pos = 4078, or 0xFEE: its bytes are 0xEE and 0xFF, the low half
            // of the second being 15 for a length of 15 + 3 = 18. The next one has written = 4114
            // and pos = 0.
            const uint32_t pos = (4078 + written) & 4095u;
            s += static_cast<char>(pos & 0xFF);
            s += static_cast<char>(((pos >> 8) << 4) | 15);
            written += 18;
        }
    }
    return s;
}

// An LZSS stream and the output size its entry claims. The two need not agree: several cases claim
// more than the stream gives, and one claims less.
struct Stream {
    const char* name;
    std::string stream;
    uint32_t size;  // declared
};

std::vector<Stream> streams() {
    std::vector<Stream> t;
    t.push_back({"text", stream_of(text(300000), 6), 300000});
    t.push_back({"binary", stream_of(random_bytes(200000, 1), 6), 200000});
    t.push_back({"long runs", stream_of(runs(400000), 9), 400000});
    t.push_back({"a phrase every 4 KiB", stream_of(every_4k(200000), 1), 200000});
    const std::string self = self_references(2000);
    t.push_back({"references to the write position", self, 4096 + 2000 * 8 * 18});
    const std::string refs = all_references(6000);
    t.push_back({"references only", refs, 6000 * 8 * 18});
    t.push_back({"random bytes as a stream", random_bytes(150000, 9), 400000});
    // Every byte 0: groups of eight references, 17 bytes each, from any
    // byte, so a parse from a wrong one never meets the true parse.
    t.push_back({"zeros", std::string(100000, '\0'), 100000 / 17 * 24});
    // Ends inside a flag group, and a reference's first byte alone last.
    std::string cut = stream_of(text(100000), 6);
    t.push_back({"ends inside a group", cut.substr(0, cut.size() - 5), 100000});
    // Each group is 17 bytes, so 3000 whole groups are followed by a flag byte, one whole
    // reference and the first byte of a second: 1 + 2 + 1 = 4.
    t.push_back({"ends after a lone first byte", refs.substr(0, 17 * 3000 + 4), 6000 * 8 * 18});
    // The declared size ends inside a reference, far before the stream does.
    t.push_back({"cut inside a reference", refs, 77777});
    return t;
}

struct Result {
    Status status;
    std::string bytes;
    uint32_t crc;
};

// Without `bytes` the read is given an empty sink: only the CRC-32 is taken.
Result read_all(const std::string& image, int jobs, size_t piece, bool checked, bool bytes = true) {
    std::unique_ptr<Archive> archive = Archive::from_memory(image.data(), image.size());
    archive->set_jobs(jobs);
    quarnix::set_pieces(*archive, piece, 0);
    Entry entry;
    // Returning false after the first entry ends the walk, and that still counts as Status::ok.
    // The images given to read_all hold a single entry.
    EXPECT_EQ(archive->for_each_entry([&](const Entry& e) {
        entry = e;
        return false;
    }),
              Status::ok);
    Result r;
    auto sink = [&](const unsigned char* data, size_t size) {
        EXPECT_LE(size, size_t{1} << 20);
        r.bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    };
    const quarnix::Sink given = bytes ? quarnix::Sink(sink) : quarnix::Sink();
    r.status =
        checked ? archive->read_checked(entry, given, &r.crc) : archive->read(entry, given, &r.crc);
    return r;
}

// What the one-thread decoder gives of `s`: all of it, or what the stream
// holds where it ends short.
std::string one_thread_bytes(const Stream& s) {
    std::string bytes(s.size, '\0');
    // unlzss returns how many bytes it wrote, which is below s.size when the stream runs out, so
    // the buffer is cut to that count.
    const uint32_t n = quarnix::unlzss(reinterpret_cast<unsigned char*>(&bytes[0]), s.size,
                                       reinterpret_cast<const unsigned char*>(s.stream.data()),
                                       static_cast<uint32_t>(s.stream.size()));
    bytes.resize(n);
    return bytes;
}

// Each stream is read on one thread as the baseline and then with 5 piece sizes and 3 job counts,
// each time with and without a sink: 30 reads a stream. The baseline itself is checked against
// unlzss first.
TEST(Pieces, EveryStreamGivesTheOneThreadBytesAtEveryPieceSizeAndJobCount) {
    for (const Stream& s : streams()) {
        const std::string expected = one_thread_bytes(s);
        const std::string image =
            build_archive(with_true_crcs({raw_stream("e", s.stream, s.size)}));
        const Result one = read_all(image, 1, 64, true);
        // A fatal check, as the comparisons below mean nothing once the baseline is wrong. Its
        // status is not pinned, since the short streams do not end in ok.
        ASSERT_EQ(one.bytes, expected) << s.name;
        for (size_t piece : {0, 64, 1000, 4099, 65536}) {
            for (int jobs : {2, 3, 8}) {
                const Result r = read_all(image, jobs, piece, true);
                EXPECT_EQ(r.status, one.status) << s.name << " piece " << piece << " jobs " << jobs;
                EXPECT_EQ(r.crc, one.crc) << s.name << " piece " << piece << " jobs " << jobs;
                // Compared inside EXPECT_TRUE so that a failure does not print hundreds of
                // thousands of bytes.
                EXPECT_TRUE(r.bytes == expected)
                    << s.name << " piece " << piece << " jobs " << jobs;
                const Result crc_only = read_all(image, jobs, piece, true, false);
                EXPECT_EQ(crc_only.status, one.status)
                    << s.name << " piece " << piece << " jobs " << jobs << " without a sink";
                EXPECT_EQ(crc_only.crc, one.crc)
                    << s.name << " piece " << piece << " jobs " << jobs << " without a sink";
            }
        }
    }
}

// A stream's bytes as a source, the entry's data at its start.
class StreamSource : public quarnix::Source {
  public:
    // Keeps a reference, so the string has to outlive the source.
    explicit StreamSource(const std::string& bytes) : bytes_(bytes) {}
    uint64_t length() const override { return bytes_.size(); }
    // Reads a string that does not change and keeps no position of its own, so several decoding
    // threads may call it at once.
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        // Without this check an offset past the end would make bytes_.size() - offset wrap to a
        // huge unsigned number. Before the end, a read is cut to what is left: 100 bytes asked for
        // at 10 before the end give 10.
        if (offset >= bytes_.size())
            return 0;
        const size_t n = std::min<uint64_t>(size, bytes_.size() - offset);
        std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }

  private:
    const std::string& bytes_;
};

TEST(Pieces, MemoryForFewerPiecesThanThreadsGivesTheSameBytes) {
    // Without a sink a piece gives its buffers back once its CRC-32 is known,
    // so more pieces are in flight than there are buffers: one or three.
    for (const Stream& s : streams()) {
        const std::string expected = one_thread_bytes(s);
        const uint32_t expected_crc = quarnix::crc32_update(
            0, reinterpret_cast<const unsigned char*>(expected.data()), expected.size());
        // The entry is built by hand and its stored CRC-32 is not set, so the length alone
        // decides: fewer bytes than declared means stream_short.
        const Status expected_status = expected.size() < s.size ? Status::stream_short : Status::ok;
        const StreamSource source(s.stream);
        Entry entry;
        entry.size = s.size;
        entry.compressed_size = static_cast<uint32_t>(s.stream.size());
        // One byte cannot hold a piece's buffers, yet the read must still finish with the one set
        // it is granted; 1 MiB gives room for three, no more than there are threads.
        for (uint64_t memory : {uint64_t{1}, uint64_t{1} << 20}) {
            for (size_t piece : {1000, 4099}) {
                for (int threads : {3, 8}) {
                    quarnix::PieceSettings settings;
                    settings.piece = piece;
                    settings.threads = threads;
                    settings.memory = memory;
                    std::string bytes;
                    const quarnix::Sink sink = [&](const unsigned char* data, size_t size) {
                        bytes.append(reinterpret_cast<const char*>(data), size);
                        return true;
                    };
                    for (bool with_sink : {true, false}) {
                        // The sink appends to the same string on each pass, so what the pass
                        // before left has to go first.
                        bytes.clear();
                        uint32_t crc = 0;
                        uint64_t produced = 0;
                        const Status status = quarnix::read_in_pieces(
                            source, entry, settings, with_sink ? sink : quarnix::Sink(), &crc,
                            &produced);
                        const std::string where =
                            std::string(s.name) + " memory " + std::to_string(memory) + " piece " +
                            std::to_string(piece) + " threads " + std::to_string(threads) +
                            (with_sink ? "" : " without a sink");
                        EXPECT_EQ(status, expected_status) << where;
                        EXPECT_EQ(crc, expected_crc) << where;
                        EXPECT_EQ(produced, expected.size()) << where;
                        if (with_sink) {
                            EXPECT_TRUE(bytes == expected) << where;
                        }
                    }
                }
            }
        }
    }
}

TEST(Pieces, AWrongCrcAndAShortStreamAreFoundAsOnOneThread) {
    const std::string content = text(200000);
    TestEntry wrong = good_compressed("e", content);
    // Flipping one bit is certain to make the stored CRC-32 differ from the content's, while the
    // data still decodes in full.
    wrong.crc ^= 1;
    TestEntry short_stream = good_compressed("e", content);
    short_stream.data.resize(short_stream.data.size() - 1000);
    // compressed_size follows the shortened data, so the archive's layout stays whole and the
    // shortfall shows only when the entry is decoded.
    short_stream.compressed_size = static_cast<uint32_t>(short_stream.data.size());
    const struct {
        TestEntry entry;
        Status status;
    } cases[] = {{wrong, Status::crc_mismatch},
                 {short_stream, Status::stream_short},
                 {good_compressed("e", content), Status::ok}};
    for (const auto& c : cases) {
        const std::string image = build_archive({c.entry});
        const Result one = read_all(image, 1, 64, true);
        // The short stream's stored CRC-32 belongs to the whole content and does not fit its
        // output either, yet the status reports the length.
        EXPECT_EQ(one.status, c.status);
        EXPECT_EQ(read_all(image, 1, 64, true, false).status, c.status);
        for (int jobs : {2, 8}) {
            const Result r = read_all(image, jobs, 1000, true);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.crc, one.crc);
            EXPECT_TRUE(r.bytes == one.bytes);
            const Result crc_only = read_all(image, jobs, 1000, true, false);
            EXPECT_EQ(crc_only.status, c.status) << jobs;
            EXPECT_EQ(crc_only.crc, one.crc) << jobs;
        }
    }
}

TEST(Pieces, ASinkThatStopsStopsTheRead) {
    const std::string image = build_archive({good_compressed("e", text(300000))});
    std::unique_ptr<Archive> archive = Archive::from_memory(image.data(), image.size());
    archive->set_jobs(4);
    quarnix::set_pieces(*archive, 1000, 0);
    Entry entry;
    archive->for_each_entry([&](const Entry& e) {
        entry = e;
        return false;
    });
    size_t calls = 0;
    // Four threads may have finished several pieces by the time the sink says no, but nothing more
    // may be handed over: one call, then Status::invalid_argument.
    EXPECT_EQ(archive->read(entry,
                            [&](const unsigned char*, size_t) {
                                ++calls;
                                return false;
                            }),
              Status::invalid_argument);
    EXPECT_EQ(calls, 1u);
}

// events holds one line an entry in the order of the callbacks, so comparing it checks order,
// status, length and CRC-32 together.
struct Extracted {
    std::string events;
    Status status;
    std::map<std::string, std::string> tree;
};

// Extracts the archive file `archive_path` into a fresh sandbox.
Extracted extract_all(const std::string& archive_path, int jobs, size_t piece, bool check) {
    std::unique_ptr<Archive> archive = Archive::open(archive_path);
    EXPECT_TRUE(archive);
    quarnix::set_pieces(*archive, piece, 0);
    Sandbox box;
    quarnix::ExtractOptions options;
    options.jobs = jobs;
    options.check_crc = check;
    Extracted x;
    options.on_entry = [&](const Entry& e, const quarnix::EntryResult& r) {
        x.events += e.path + ": " + quarnix::status_text(r.status) + " " +
                    std::to_string(r.decoded) + " " + std::to_string(r.crc) + "\n";
    };
    x.status = quarnix::extract(*archive, box.root(), options);
    x.tree = box.tree();
    return x;
}

TEST(Pieces, ExtractionWritesTheOneThreadFilesAndResults) {
    const std::string content = text(300000);
    TestEntry wrong = good_compressed("wrong", content);
    wrong.crc ^= 1;
    TestEntry short_stream = good_compressed("short", content);
    short_stream.data.resize(short_stream.data.size() - 1000);
    short_stream.compressed_size = static_cast<uint32_t>(short_stream.data.size());
    // Stored entries of 4 MiB and more have their CRC-32 taken beside the
    // kernel's copy.
    const std::string big = random_bytes((5 << 20) + 12345, 21);
    // At 5 MiB and 12345 bytes the content is above the 4 MiB limit and no round number of blocks,
    // so an uneven tail is covered too.
    TestEntry big_wrong = good_stored("big-wrong", big);
    big_wrong.crc ^= 0x80;
    const std::string image =
        build_archive({good_compressed("text", content), wrong, short_stream,
                       good_compressed("runs", runs(400000)), good_stored("big", big), big_wrong,
                       good_compressed("phrase", every_4k(200000))});
    Sandbox files;
    files.put("a.pre", image);
    for (bool check : {true, false}) {
        const Extracted one = extract_all(files.path("a.pre"), 1, 1000, check);
        // The entry with the wrong CRC-32 stands before the short one, and with the check on its
        // failure is the overall result. With the check off a wrong CRC-32 is no failure, which
        // leaves the short stream.
        EXPECT_EQ(one.status, check ? Status::crc_mismatch : Status::stream_short);
        EXPECT_EQ(one.tree.at("text"), content);
        for (int jobs : {2, 8}) {
            for (size_t piece : {64, 4099}) {
                const Extracted x = extract_all(files.path("a.pre"), jobs, piece, check);
                EXPECT_EQ(x.status, one.status) << jobs << " " << piece;
                EXPECT_EQ(x.events, one.events) << jobs << " " << piece;
                // The trees are compared whole, so what a failing entry leaves behind has to match
                // too.
                EXPECT_TRUE(x.tree == one.tree) << jobs << " " << piece;
            }
        }
    }
}

}  // namespace
