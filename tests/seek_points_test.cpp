// Saved seek points through the library's interface: exported from one
// Archive, imported into another of the same bytes, and never a cause of
// wrong bytes, whatever list is imported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "quarnix/lzss.h"
#include "quarnix/quarnix.h"
#include "texts.h"

using namespace quarnix;

namespace {

struct Opened {
    std::string image;
    std::unique_ptr<Archive> archive;
    Entry entry;
};

// An archive of one compressed entry of `text`, opened from memory.
std::unique_ptr<Opened> open_one(const std::string& text) {
    auto o = std::make_unique<Opened>();
    o->image = build_archive({compressed("big", text)});
    o->archive = Archive::from_memory(o->image.data(), o->image.size());
    o->archive->for_each_entry([&](const Entry& e) {
        o->entry = e;
        return false;
    });
    return o;
}

// The bytes at `offset` through read_at.
std::string read_at(const Opened& o, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    EXPECT_EQ(o.archive->read_at(o.entry, offset, &out[0], size, &got), Status::ok);
    out.resize(got);
    return out;
}

// Offsets from the end to the start, around every 256 KiB, and a few between.
std::vector<uint64_t> offsets_for(uint64_t size) {
    std::vector<uint64_t> at;
    for (uint64_t k = size / (256 << 10); k > 0; --k) {
        for (uint64_t d : {0, 13, 20, 33, 4000}) {
            if (k * (256 << 10) + d + 300 <= size)
                at.push_back(k * (256 << 10) + d);
        }
    }
    at.push_back(0);
    return at;
}

TEST(SeekPoints, ExportedPointsServeAnotherArchiveOfTheSameBytes) {
    for (const std::string& text : {words_of(3 << 20, 1), text_of(3 << 20)}) {
        std::unique_ptr<Opened> first = open_one(text);
        EXPECT_EQ(first->archive->export_seek_points(first->entry), "") << "none found yet";
        EXPECT_EQ(read_at(*first, text.size() - 100, 100), text.substr(text.size() - 100));
        const std::string points = first->archive->export_seek_points(first->entry);
        ASSERT_FALSE(points.empty());

        std::unique_ptr<Opened> second = open_one(text);
        second->archive->set_cache_size(0);
        ASSERT_EQ(second->archive->import_seek_points(second->entry, points.data(), points.size()),
                  Status::ok);
        for (uint64_t at : offsets_for(text.size()))
            ASSERT_EQ(read_at(*second, at, 300), text.substr(at, 300)) << "at " << at;
        EXPECT_EQ(second->archive->export_seek_points(second->entry), points);
    }
}

// Points of another entry of the same size: decoding contradicts them where
// the content differs, and they go; the bytes stay right.
TEST(SeekPoints, PointsThatDecodingContradictsAreDropped) {
    const std::string text = words_of(3 << 20, 2);
    std::string changed = text;
    const std::string other = words_of(200000, 3);
    changed.replace(1 << 20, other.size(), other);
    std::unique_ptr<Opened> source = open_one(text);
    read_at(*source, text.size() - 1, 1);
    const std::string points = source->archive->export_seek_points(source->entry);
    std::unique_ptr<Opened> target = open_one(changed);
    ASSERT_EQ(target->archive->import_seek_points(target->entry, points.data(), points.size()),
              Status::ok);
    for (uint64_t at : offsets_for(changed.size()))
        ASSERT_EQ(read_at(*target, at, 300), changed.substr(at, 300)) << "at " << at;
}

// A list that cannot be one for the entry is refused whole.
TEST(SeekPoints, AListThatCannotBeTheEntrysIsRefused) {
    const std::string text = words_of(2 << 20, 4);
    std::unique_ptr<Opened> o = open_one(text);
    read_at(*o, text.size() - 1, 1);
    const std::string points = o->archive->export_seek_points(o->entry);
    ASSERT_GT(points.size(), 13u + 28u);
    std::string moved = points;
    moved[14] ^= 0x40;  // the first point's place, 16 KiB off
    std::string past = points;
    past[13 + 8 + 3] = 0x7F;  // its stream offset past the stream
    std::string still = points;
    // The second point at the first one's place in the stream.
    still.replace(13 + 28 + 8, 8, points.substr(13 + 8, 8));
    const std::vector<std::string> bad = {
        "",   "x",   points.substr(0, points.size() - 1), points + "x", moved,
        past, still, std::string(points.size(), '\xFF')};
    std::unique_ptr<Opened> fresh = open_one(text);
    for (const std::string& list : bad)
        EXPECT_EQ(fresh->archive->import_seek_points(fresh->entry, list.data(), list.size()),
                  Status::invalid_argument);
    EXPECT_EQ(fresh->archive->export_seek_points(fresh->entry), "");
    Entry stored_entry = fresh->entry;
    stored_entry.compressed_size = 0;
    EXPECT_EQ(fresh->archive->import_seek_points(stored_entry, points.data(), points.size()),
              Status::invalid_argument);
    EXPECT_EQ(read_at(*fresh, 1 << 20, 50), text.substr(1 << 20, 50));
}

// The archive's bytes from memory, counting what is read of them.
class CountingSource : public Source {
  public:
    explicit CountingSource(const std::string& bytes) : bytes_(bytes) {}
    uint64_t length() const override { return bytes_.size(); }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        if (offset >= bytes_.size())
            return 0;
        const size_t n = std::min<uint64_t>(size, bytes_.size() - offset);
        std::memcpy(buffer, bytes_.data() + offset, n);
        read += n;
        return n;
    }
    mutable std::atomic<uint64_t> read{0};

  private:
    const std::string& bytes_;
};

// A text in which one phrase recurs every 2 KiB from its first byte to its
// last: every ring owes something to the entry's start, so none can be
// rebuilt from a few segments back.
std::string chained_text(size_t size) {
    std::string text;
    const std::string words = words_of(size, 5);
    for (size_t at = 0; text.size() < size; at += 2000)
        text += "<a phrase that every stretch repeats/>" + words.substr(at, 2000);
    text.resize(size);
    return text;
}

struct Counted {
    std::string image;
    CountingSource* source = nullptr;
    std::unique_ptr<Archive> archive;
    Entry entry;
};

std::unique_ptr<Counted> open_counted(const std::string& text) {
    auto o = std::make_unique<Counted>();
    o->image = build_archive({compressed("big", text)});
    auto source = std::make_unique<CountingSource>(o->image);
    o->source = source.get();
    o->archive = Archive::from_source(std::move(source));
    o->archive->for_each_entry([&](const Entry& e) {
        o->entry = e;
        return false;
    });
    return o;
}

std::string read_counted(const Counted& o, uint64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    EXPECT_EQ(o.archive->read_at(o.entry, offset, &out[0], size, &got), Status::ok);
    out.resize(got);
    return out;
}

// The size of the points of an exported list, before its rings.
size_t points_part(const std::string& list) {
    const uint32_t count = static_cast<unsigned char>(list[0]) |
                           static_cast<unsigned char>(list[1]) << 8 |
                           static_cast<unsigned char>(list[2]) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(list[3])) << 24;
    return 13 + size_t{count} * 28;
}

// Saved with their rings, the points serve a read anywhere after an import
// at the cost of a segment or two, where no ring can be rebuilt; a list
// without rings (as earlier versions saved them) still serves the same
// bytes, from the entry's start.
TEST(SeekPoints, SavedRingsServeAReadAnywhereAtTheCostOfASegment) {
    const std::string text = chained_text(6 << 20);
    std::unique_ptr<Counted> first = open_counted(text);
    EXPECT_EQ(read_counted(*first, text.size() - 10, 10), text.substr(text.size() - 10));
    const std::string points = first->archive->export_seek_points(first->entry);
    ASSERT_GT(points.size(), points_part(points));
    const uint64_t stream = first->entry.compressed_size;
    const std::vector<uint64_t> offsets = {text.size() - 4096, 3 << 20, (5 << 20) + 77, 1 << 19,
                                           text.size() - 300};
    for (const bool with_rings : {true, false}) {
        SCOPED_TRACE(with_rings ? "with rings" : "without");
        const std::string list = with_rings ? points : points.substr(0, points_part(points));
        for (uint64_t at : offsets) {
            std::unique_ptr<Counted> second = open_counted(text);
            second->archive->set_cache_size(0);
            ASSERT_EQ(second->archive->import_seek_points(second->entry, list.data(), list.size()),
                      Status::ok);
            ASSERT_EQ(read_counted(*second, at, 300), text.substr(at, 300)) << "at " << at;
            if (with_rings) {
                EXPECT_LT(second->source->read, stream / 4) << "at " << at;
            } else if (at > (2 << 20)) {
                EXPECT_GT(second->source->read, stream / 3) << "at " << at;
            }
        }
    }
    std::unique_ptr<Counted> again = open_counted(text);
    ASSERT_EQ(again->archive->import_seek_points(again->entry, points.data(), points.size()),
              Status::ok);
    for (uint64_t at : offsets_for(text.size()))
        ASSERT_EQ(read_counted(*again, at, 300), text.substr(at, 300)) << "at " << at;
    EXPECT_EQ(again->archive->export_seek_points(again->entry), points);
}

// Rings that are not the entry's (a list saved for other content at the
// same places, or its rings damaged) give no wrong byte: the segment decoded
// from a saved ring must have the CRC-32 saved with it before any of its
// bytes is used, and a ring whose segment does not is rebuilt.
TEST(SeekPoints, RingsThatAreNotTheEntrysGiveNoWrongByte) {
    const std::string text = chained_text(3 << 20);
    std::unique_ptr<Counted> first = open_counted(text);
    read_counted(*first, text.size() - 1, 1);
    const std::string points = first->archive->export_seek_points(first->entry);
    const size_t head = points_part(points);
    const size_t count = (head - 13) / 28;
    ASSERT_LE(count, 64u);
    // The same points and the CRC-32s of their segments, each with a ring
    // of its own that is no one's.
    const size_t ringed = std::count(points.begin() + head, points.begin() + head + count, '\1');
    ASSERT_GT(ringed, 0u);
    std::string rings;
    for (size_t i = 0; i < ringed; ++i)
        rings += std::string(4096, static_cast<char>('a' + i % 26));
    std::string packed(lzss_compress_bound(rings.size()), '\0');
    packed.resize(lzss_compress(reinterpret_cast<unsigned char*>(&packed[0]), packed.size(),
                                reinterpret_cast<const unsigned char*>(rings.data()),
                                rings.size()));
    std::string wrong = points.substr(0, head + count + 4 * ringed);
    for (int i = 0; i < 4; ++i)
        wrong += static_cast<char>((packed.size() >> (8 * i)) & 0xFF);
    wrong += packed;
    std::unique_ptr<Counted> second = open_counted(text);
    second->archive->set_cache_size(0);
    ASSERT_EQ(second->archive->import_seek_points(second->entry, wrong.data(), wrong.size()),
              Status::ok);
    for (uint64_t at : offsets_for(text.size()))
        ASSERT_EQ(read_counted(*second, at, 300), text.substr(at, 300)) << "at " << at;
    // Damaged past decoding: refused whole.
    std::string cut = points.substr(0, points.size() - 1);
    std::unique_ptr<Counted> third = open_counted(text);
    EXPECT_EQ(third->archive->import_seek_points(third->entry, cut.data(), cut.size()),
              Status::invalid_argument);
}

}  // namespace
