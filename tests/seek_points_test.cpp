// Saved seek points through the library's interface: exported from one
// Archive, imported into another of the same bytes, and never a cause of
// wrong bytes, whatever list is imported.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive_builder.h"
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

}  // namespace
