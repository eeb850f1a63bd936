/*
 * Builds archive images in memory for the tests, including deliberately inconsistent ones. The
 * entry makers fill in sizes, data and CRC-32; a single layout pass then writes a 12-byte header
 * followed by the entries. Offsets come from that same pass, so they match the image built from
 * the same description. Overrides in the description replace the computed values and are written
 * unchecked.
 */
#include "archive_builder.h"

#include "quarnix/crc32.h"
#include "quarnix/lzss.h"

using namespace quarnix;

namespace {

void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Overwrites four bytes in place, lowest first, so `at + 4` must not exceed the string's size.
void set_le32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string layout(const TestArchive& archive, std::vector<uint32_t>* offsets) {
    std::string image(12, '\0');
    for (const TestEntry& e : archive.entries) {
        if (offsets)
            offsets->push_back(static_cast<uint32_t>(image.size()));
        // An explicit field goes in as given, with no zero byte added.
        std::string field = e.name_field ? *e.name_field : e.path + std::string(1, '\0');
        put_le32(image, e.uncompressed_size);
        put_le32(image, e.compressed_size);
        // The stated length may disagree with the field; the bytes written and the next entry's
        // place follow the field's real size.
        put_le32(image, e.name_length ? *e.name_length : static_cast<uint32_t>(field.size()));
        put_le32(image, e.crc);
        image += field;
        image += e.data;
        // Pads to a multiple of 4: a first entry "one" holding "first" ends at 12 + 16 + 4 + 5 =
        // 37, so the next starts at 40.
        while (image.size() % 4)
            image.push_back('\0');
    }
    set_le32(image, 0,
             archive.end_offset ? *archive.end_offset : static_cast<uint32_t>(image.size()));
    set_le32(image, 4, 0);
    // 0xFFFFFFFF asks for the real count, so that value can't itself be written as a false one.
    set_le32(image, 8,
             archive.entry_count == 0xFFFFFFFF ? static_cast<uint32_t>(archive.entries.size())
                                               : archive.entry_count);
    // Cutting comes last, so the header still describes the full image; a longer length changes
    // nothing.
    if (archive.truncate_to && *archive.truncate_to < image.size())
        image.resize(*archive.truncate_to);
    return image;
}

}  // namespace

TestEntry stored(const std::string& path, const std::string& data, uint32_t crc) {
    TestEntry e;
    e.path = path;
    e.data = data;
    e.uncompressed_size = static_cast<uint32_t>(data.size());
    e.crc = crc;
    e.content = data;
    return e;
}

TestEntry compressed(const std::string& path, const std::string& data, int level) {
    std::string stream(lzss_compress_bound(data.size()), '\0');
    uint64_t n =
        lzss_compress(reinterpret_cast<unsigned char*>(&stream[0]), stream.size(),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), level);
    stream.resize(n);
    TestEntry e = raw_stream(path, stream, static_cast<uint32_t>(data.size()));
    e.content = data;
    return e;
}

TestEntry good_stored(const std::string& path, const std::string& data) {
    return stored(
        path, data,
        crc32_update(0, reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

TestEntry good_compressed(const std::string& path, const std::string& data) {
    TestEntry e = compressed(path, data);
    e.crc = crc32_update(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return e;
}

std::vector<TestEntry> with_true_crcs(std::vector<TestEntry> entries) {
    for (TestEntry& e : entries) {
        // The CRC-32 covers the unpacked content, not the stream; entries without content keep
        // theirs.
        if (e.content)
            e.crc = crc32_update(0, reinterpret_cast<const unsigned char*>(e.content->data()),
                                 e.content->size());
    }
    return entries;
}

TestEntry raw_stream(const std::string& path, const std::string& stream, uint32_t size) {
    TestEntry e;
    e.path = path;
    e.data = stream;
    e.uncompressed_size = size;
    e.compressed_size = static_cast<uint32_t>(stream.size());
    return e;
}

std::string build_archive(const TestArchive& archive) {
    return layout(archive, nullptr);
}

std::string build_archive(const std::vector<TestEntry>& entries) {
    TestArchive a;
    a.entries = entries;
    return build_archive(a);
}

std::vector<uint32_t> entry_offsets(const TestArchive& archive) {
    std::vector<uint32_t> offsets;
    layout(archive, &offsets);
    return offsets;
}
