// Archives larger than memory: the walk streams the archive and decodes in
// windows, so neither the archive's size nor an entry's decides how much
// memory a run takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive_builder.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

void put_le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>(v >> (8 * i));
}

std::string entry_header(uint32_t uncompressed, uint32_t compressed, const std::string& path) {
    std::string s;
    put_le32(s, uncompressed);
    put_le32(s, compressed);
    put_le32(s, static_cast<uint32_t>(path.size() + 1));
    put_le32(s, 0);
    return s + path + std::string(1, '\0');
}

// True when the file at `path` is `size` bytes, each of them `byte`.
bool all_bytes(const std::string& path, uint64_t size, char byte) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    uint64_t seen = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = in.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            if (chunk[static_cast<size_t>(i)] != byte)
                return false;
        }
        seen += static_cast<uint64_t>(got);
    }
    return seen == size;
}

TEST(Memory, AGibibyteArchiveUnpacksUnderAQuarterOfItsSizeOfAddressSpace) {
    if (Platform::is_windows() || Platform::is_sanitized())
        GTEST_SKIP() << "no address-space limit";
    Sandbox box;
    // A compressed entry of 18-byte references to the initial spaces, then a
    // stored entry of zeros that the file holds as a hole.
    const uint32_t groups = (40u << 20) / 17;
    const uint32_t cs = groups * 17;
    const uint32_t us = groups * 144;
    std::string group(1, '\0');
    for (int i = 0; i < 8; ++i)
        group += std::string("\x00\x0F", 2);
    std::string image(12, '\0');
    image += entry_header(us, cs, "dir/spaces");
    for (uint32_t i = 0; i < groups; ++i)
        image += group;
    image.resize((image.size() + 3) & ~size_t{3}, '\0');
    const uint32_t stored_size = (1u << 30) - static_cast<uint32_t>(image.size()) - 32;
    image += entry_header(stored_size, 0, "zeros");
    const uint64_t total = image.size() + uint64_t{stored_size};
    std::string end;
    put_le32(end, static_cast<uint32_t>(total));
    put_le32(end, 0);
    put_le32(end, 2);
    image.replace(0, 12, end);
    { std::ofstream(box.path("big.pre"), std::ios::binary) << image; }
    fs::resize_file(box.path("big.pre"), total);
    image.clear();

    RunLimits limits;
    limits.address_space = 256u << 20;
    RunResult r = box.run({"big.pre"}, limits);
    EXPECT_EQ(r.out, banner() + archive_line("big.pre") + file_lines("dir/spaces") +
                         compressed_lines(cs, us, std::to_string(uint64_t{cs} * 100 / us) + "%") +
                         file_lines("zeros") + stored_lines(stored_size) + Platform::pause_text());
    EXPECT_TRUE(all_bytes(box.path("dir/spaces"), us, ' '));
    EXPECT_TRUE(all_bytes(box.path("zeros"), stored_size, '\0'));
    fs::remove(box.path("big.pre"));
}

TEST(Memory, TheLastEntryOfAnArchiveJustUnderFourGibibytesUnpacks) {
    Sandbox box;
    // The first entry's data are never read: its path is refused.
    const uint32_t skipped = 0xFFFFFE00u;
    std::string head(12, '\0');
    head += entry_header(skipped, 0, "../skip");
    const uint64_t last_offset = (head.size() + uint64_t{skipped} + 3) & ~uint64_t{3};
    std::string last = entry_header(4, 0, "last") + "data";
    const uint64_t total = last_offset + last.size();
    ASSERT_LT(total, 0x100000000ull);
    std::string fields;
    put_le32(fields, static_cast<uint32_t>(total));
    put_le32(fields, 0);
    put_le32(fields, 2);
    head.replace(0, 12, fields);
    {
        std::ofstream out(box.path("huge.pre"), std::ios::binary);
        out << head;
        out.seekp(static_cast<std::streamoff>(last_offset));
        out << last;
    }
    ASSERT_EQ(fs::file_size(box.path("huge.pre")), total);
    RunResult r = box.run({"huge.pre"});
    EXPECT_EQ(r.out, banner() + archive_line("huge.pre") + file_lines("../skip") +
                         stored_lines(skipped) + "\t\t-Unsafe path, not extracted!\n" +
                         file_lines("last") + stored_lines(4) + Platform::pause_text());
    EXPECT_EQ(read_file(box.path("last")), "data");
    fs::remove(box.path("huge.pre"));
}

// Under a limit on address space, with more workers asked for than it holds,
// a large entry among many small ones is still extracted whole: workers are
// started as the limit allows and wait for memory rather than fail.
TEST(Memory, ManyWorkersUnderAnAddressSpaceLimitLoseNothing) {
    if (Platform::is_sanitized() || Platform::is_windows())
        GTEST_SKIP() << "no address-space limit";
    // 64 MiB of spaces: groups of eight back-references of 18 bytes each.
    const uint32_t large = 64u << 20;
    std::string group(17, '\0');
    for (int i = 0; i < 8; ++i)
        group[2 + 2 * i] = '\x0F';
    std::string stream;
    for (uint32_t made = 0; made < large; made += 144)
        stream += group;
    std::vector<TestEntry> entries;
    for (int i = 0; i < 1500; ++i)
        entries.push_back(stored("a/" + std::to_string(i), "small " + std::to_string(i)));
    entries.push_back(raw_stream("large", stream, large));
    for (int i = 0; i < 1500; ++i)
        entries.push_back(stored("c/" + std::to_string(i), "after " + std::to_string(i)));
    Sandbox box;
    box.put("t.pre", build_archive(entries));
    RunLimits limits;
    limits.address_space = 256u << 20;
    limits.jobs = 15;
    RunResult r = box.run({"t.pre"}, limits);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("memory"), std::string::npos);
    EXPECT_TRUE(all_bytes(box.path("large"), large, ' '));
    for (int i = 0; i < 1500; i += 499) {
        EXPECT_EQ(read_file(box.path("a/" + std::to_string(i))), "small " + std::to_string(i));
        EXPECT_EQ(read_file(box.path("c/" + std::to_string(i))), "after " + std::to_string(i));
    }
}

}  // namespace
