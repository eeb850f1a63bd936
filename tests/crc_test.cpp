// prepack's CRC-32, taken eight bytes at a time, continued block by block and
// joined from the CRCs of the blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarnix/crc32.h"

using namespace quarnix;

namespace {

uint32_t bitwise_crc32(const std::vector<unsigned char>& data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

TEST(Crc32, AgreesWithTheBitwiseDefinitionAndContinuesAtAnyCut) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32_update(0, reinterpret_cast<const unsigned char*>(check.data()), check.size()),
              0xCBF43926u);
    std::mt19937 rng(5);
    std::vector<unsigned char> data(70000);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    const uint32_t whole = bitwise_crc32(data);
    EXPECT_EQ(crc32_update(0, data.data(), data.size()), whole);
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{4096}, size_t{69999}, data.size()}) {
        const uint32_t a = crc32_update(0, data.data(), cut);
        EXPECT_EQ(crc32_update(a, data.data() + cut, data.size() - cut), whole) << cut;
        // Joined from the two pieces' own CRCs, as stored blocks are.
        const uint32_t b = crc32_update(0, data.data() + cut, data.size() - cut);
        EXPECT_EQ(crc32_combine(a, b, data.size() - cut), whole) << cut;
    }
}

// The carry-less multiply and the tables give one value at every length and
// alignment around the points where the folding changes step (64, 256, a
// multiple of 16 and what is left over).
TEST(Crc32, TheFastWayAgreesWithTheTablesAtEveryLengthAndAlignment) {
    std::mt19937 rng(11);
    std::vector<unsigned char> data(5000);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    for (size_t start = 0; start < 16; ++start) {
        for (size_t size = 0; start + size <= data.size(); size += size < 300 ? 1 : 97) {
            const unsigned char* p = data.data() + start;
            ASSERT_EQ(crc32_update(0x1234567u, p, size), crc32_update_tables(0x1234567u, p, size))
                << start << " " << size;
        }
    }
    std::vector<unsigned char> big(1 << 20);
    for (auto& b : big)
        b = static_cast<unsigned char>(rng());
    EXPECT_EQ(crc32_update(0, big.data(), big.size()), bitwise_crc32(big));
}

}  // namespace
