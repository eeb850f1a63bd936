// Builds PRE archive images for tests: a list of entries, with knobs for every
// way an archive can lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TestEntry {
    std::string path;  // written as the path field, with a NUL after it
    std::string data;  // the bytes stored after the path field
    uint32_t uncompressed_size = 0;
    uint32_t compressed_size = 0;  // 0: stored
    uint32_t crc = 0;
    std::optional<std::string> name_field;  // raw path field bytes instead of path + NUL
    std::optional<uint32_t> name_length;    // a lying name_length
    std::optional<std::string> content;     // what it decodes to, where known
};

struct TestArchive {
    std::vector<TestEntry> entries;
    std::optional<uint32_t> end_offset;  // default: the image's length
    uint32_t entry_count = 0xFFFFFFFF;   // default: the number of entries
    std::optional<size_t> truncate_to;   // cut the image after this many bytes
};

// A stored entry of `data` at `path`.
TestEntry stored(const std::string& path, const std::string& data, uint32_t crc = 0);

// A compressed entry of `data` at `path`, encoded with lzss_compress.
TestEntry compressed(const std::string& path, const std::string& data, int level = 6);

// A compressed entry whose stream is `stream` as given, declaring `size` bytes.
TestEntry raw_stream(const std::string& path, const std::string& stream, uint32_t size);

// A stored entry of `data` at `path` with the CRC-32 of `data`.
TestEntry good_stored(const std::string& path, const std::string& data);

// A compressed entry of `data` at `path` (as compressed() makes it) with the
// CRC-32 of `data`.
TestEntry good_compressed(const std::string& path, const std::string& data);

// `entries` with each CRC-32 set to that of its content, where it is known.
std::vector<TestEntry> with_true_crcs(std::vector<TestEntry> entries);

// The archive's bytes, laid out with pad bytes 0 and the header as the knobs say.
std::string build_archive(const TestArchive& archive);

// The same for an archive of `entries` with a truthful header.
std::string build_archive(const std::vector<TestEntry>& entries);

// Offsets of each entry's start in the image build_archive makes.
std::vector<uint32_t> entry_offsets(const TestArchive& archive);
