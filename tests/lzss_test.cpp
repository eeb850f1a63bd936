/*
 * Checks the LZSS block codec from both sides. One table of hand-made streams runs through the
 * fast, the reference and the windowed decoder, and random streams are then decoded by two of them
 * and compared. The encoder is judged by decoding its output back to the input, so a failed round
 * trip may come from either side, while the table, which needs no encoder, points at the decoder.
 * Random data comes from generators with fixed seeds, so a failing round or stream number can be
 * reproduced. The shared helpers wrap a decode in guard bytes and size the encoder's output
 * buffer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/lzss_block.h"
#include "reference_lzss.h"
#include "sandbox.h"
#include "windowed_lzss.h"

using namespace quarnix;

namespace {

using Bytes = std::vector<unsigned char>;
using Decoder = uint32_t (*)(unsigned char*, uint32_t, const unsigned char*, uint32_t);

// Takes two digits and one separator per step, so "07 61" has size 5 and is read at 0 and 3. An
// empty string gives no bytes. The bytes must be separated by exactly one character, or the pairs
// are read out of step.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size() + 1; i += 3)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Fills the whole buffer before decoding, the dst part included, so that bytes the decoder should
// have left alone can be told from its output.
constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 32;

// Decodes with guard bytes before dst, after dst_size and in dst's unused part,
// and checks that none of them changed.
Bytes decode_guarded(Decoder decode, const Bytes& stream, uint32_t dst_size, uint32_t* result) {
    Bytes buffer(kGuardBytes + dst_size + kGuardBytes, kGuard);
    Bytes src = stream;  // an exact-size copy, so reads past it show up under ASan
    *result = decode(buffer.data() + kGuardBytes, dst_size, src.empty() ? nullptr : src.data(),
                     static_cast<uint32_t>(src.size()));
    EXPECT_LE(*result, dst_size);
    for (size_t i = 0; i < buffer.size(); ++i) {
        // Only the first *result bytes of dst may differ. A decoder that copies too far and then
        // returns the right count still fails here, even when the extra bytes lie within dst_size.
        bool written = i >= kGuardBytes && i < kGuardBytes + *result;
        if (!written) {
            EXPECT_EQ(buffer[i], kGuard) << "byte " << i << " outside the result changed";
        }
    }
    return Bytes(buffer.begin() + kGuardBytes, buffer.begin() + kGuardBytes + *result);
}

// The length of `expected` is also the return value the decoder must give. `dst_size` is only the
// room offered: with 100 the stream ends first, with a small value the output does.
struct DecodeCase {
    const char* what;
    std::string stream;  // hex bytes
    uint32_t dst_size;
    Bytes expected;
};

// Flag bits are taken from the lowest up, 1 for a literal and 0 for a two-byte reference. The
// reference holds the low 8 bits of an absolute position, then its high 4 bits and the length less
// 3. Output starts at position 4078 of a 4096-byte ring filled with spaces.
std::vector<DecodeCase> decode_cases() {
    // 07 announces three literals, "abc", then references. EE F3 is position 0xFEE = 4078, length
    // 6, giving "abcabc"; 00 00 is position 0, length 3, still spaces; EE F0 copies "abc" again.
    // Together 3 + 6 + 3 + 3 = 15 bytes.
    const std::string worked = "07 61 62 63 EE F3 00 00 EE F0";
    Bytes with_19(19, ' ');
    return {
        {"worked example", worked, 15, text("abcabcabc   abc")},
        {"output fills inside the last reference", worked, 13, text("abcabcabc   a")},
        {"stream ends before dst is full", worked, 20, text("abcabcabc   abc")},
        {"flag bit order", "05 41 00 00 42", 100, text("A   B")},
        {"a new flag byte after eight items", "FF 41 42 43 44 45 46 47 48 01 49", 100,
         text("ABCDEFGHI")},
        {"empty stream", "", 100, {}},
        {"dst_size 0", worked, 0, {}},
        {"a lone flag byte", "FF", 100, {}},
        {"a lone flag byte of references", "00", 100, {}},
        {"a lone first byte of a reference", "01 41 EE", 100, text("A")},
        {"input ends where a literal is due", "03 41", 100, text("A")},
        {"positions 4078..4095 start as spaces", "00 FC F0", 100, text("   ")},
        {"the longest reference", "00 00 0F", 100, Bytes(18, ' ')},
        {"a copy repeating what it writes", "01 78 EE F7", 100, text("xxxxxxxxxxx")},
        {"a reference wrapping past 4095", "03 50 51 FF F0", 100, text("PQ   ")},
        {"output fills inside a reference", "01 41 00 0F FF 58 59 5A", 5, text("A    ")},
        {"absolute position after a literal", "01 5A EE F0", 100, text("ZZZZ")},
        // 18 output bytes put the write position at 0; position 0 still holds a space.
        {"write position 0 after 18 bytes", "00 00 0F 00 00", 100, Bytes(21, ' ')},
        // The 19th byte lands at position 0 and is then repeated.
        {"the 19th byte at position 0", "02 00 0F 51 00 00", 100,
         [] {
             // The 18 spaces fill positions 4078 to 4095, so the literal Q wraps to position 0.
             // The last reference, position 0 and length 3, starts on that Q and repeats its own
             // output: 1 + 3 = 4.
             Bytes b(18, ' ');
             b.insert(b.end(), 4, 'Q');
             return b;
         }()},
    };
}

// Declared ahead of its definition because the windowed decoder's test needs real compressed data.
Bytes compress(const Bytes& input, int level);

// The windowed decoder at its most cut up: one input byte at a time, and a
// window that holds one back-reference.
uint32_t windowed_bytewise(unsigned char* dst, uint32_t dst_size, const unsigned char* src,
                           uint32_t src_size) {
    // A reference is at most 15 + 3 = 18 bytes long, hence the window of 18. The output is
    // collected in a vector and copied to dst afterwards, which gives this decoder the same
    // signature as the others.
    std::vector<unsigned char> out = decode_in_windows(src, src_size, dst_size, 18, {1});
    std::copy(out.begin(), out.end(), dst);
    return static_cast<uint32_t>(out.size());
}

// The parameter is the decoder function itself, so a new decoder joins the table by being added to
// the instantiation below.
class DecoderTable : public ::testing::TestWithParam<Decoder> {};

TEST_P(DecoderTable, EveryEndOfDecoding) {
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.what);
        uint32_t result = 0;
        Bytes got = decode_guarded(GetParam(), hex(c.stream), c.dst_size, &result);
        EXPECT_EQ(result, c.expected.size());
        EXPECT_EQ(got, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDecoder, DecoderTable,
                         ::testing::Values(&unlzss, &reference_unlzss, &windowed_bytewise),
                         [](const auto& info) {
                             // Names go by index and must follow the order of the Values list. A
                             // fourth decoder would also be called "windowed", and test names have
                             // to be unique.
                             return info.index == 0   ? "fast"
                                    : info.index == 1 ? "reference"
                                                      : "windowed";
                         });

// Any split of a stream into input chunks and any window size give exactly
// what the one-shot decoder gives: random streams, cut anywhere, and real
// compressed data long enough for the whole-group path and many windows.
TEST(Decoder, WindowedGivesTheOneShotResultForAnySplit) {
    std::mt19937 rng(777);
    std::vector<Bytes> streams;
    for (int i = 0; i < 60; ++i) {
        // A quarter of the bytes are forced to zero. Where one falls on a flag byte, it announces
        // eight references in a row.
        Bytes stream(1 + rng() % 6000);
        for (auto& b : stream)
            b = static_cast<unsigned char>(rng() % 4 == 0 ? 0 : rng());
        streams.push_back(stream);
    }
    std::string real;
    for (int i = 0; real.size() < 300000; ++i)
        real += "line " + std::to_string(i % 977) + " of some text that repeats\n";
    streams.push_back(compress(text(real), 6));
    for (size_t k = 0; k < streams.size(); ++k) {
        const Bytes& stream = streams[k];
        // The real stream, last in the list, gets room for its whole text. Random streams get a
        // random size below 50000, so that either the input or the output can run out first.
        const uint32_t dst_size =
            k + 1 == streams.size() ? static_cast<uint32_t>(real.size()) : rng() % 50000;
        Bytes expected(dst_size);
        // The decoder writes into the full-size vector first, and its return value then cuts the
        // vector to the bytes produced.
        expected.resize(
            unlzss(expected.data(), dst_size, stream.data(), static_cast<uint32_t>(stream.size())));
        for (int split = 0; split < 6; ++split) {
            std::vector<size_t> chunks;
            for (int c = 0; c < 5; ++c)
                chunks.push_back(1 + rng() % (split < 3 ? 7 : 5000));
            // Splits 0 to 2 use chunks of 1 to 7 bytes, splits 3 to 5 chunks of up to 5000. Odd
            // splits get a window of 18 to 57 bytes, even ones up to 70017, so small and large
            // chunks each meet both kinds. The window never goes below 18, the longest reference.
            const size_t window = 18 + rng() % (split % 2 ? 40 : 70000);
            Bytes got = decode_in_windows(stream.data(), stream.size(), dst_size, window, chunks);
            ASSERT_TRUE(got == expected) << "stream " << k << " split " << split;
        }
    }
}

// Arbitrary streams, including every cut of them and every smaller dst: the
// fast decoder must agree with the reference byte for byte, guards included.
TEST(Decoder, AgreesWithTheReferenceOnRandomStreams) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        Bytes stream(1 + rng() % 3000);
        // Biased flag bytes give long runs of references and of literals.
        for (auto& b : stream)
            b = static_cast<unsigned char>(rng());
        uint32_t dst_size = rng() % 20000;
        uint32_t r1 = 0, r2 = 0;
        Bytes fast = decode_guarded(&unlzss, stream, dst_size, &r1);
        Bytes ref = decode_guarded(&reference_unlzss, stream, dst_size, &r2);
        ASSERT_EQ(r1, r2) << "round " << round;
        ASSERT_EQ(fast, ref) << "round " << round;
        // The cut is a proper prefix and may be empty, in which case the decoders are given a null
        // source. It can end between the two bytes of a reference.
        Bytes cut(stream.begin(), stream.begin() + rng() % stream.size());
        fast = decode_guarded(&unlzss, cut, dst_size, &r1);
        ref = decode_guarded(&reference_unlzss, cut, dst_size, &r2);
        // Each vector is as long as its decoder's result, so this compares the lengths as well.
        ASSERT_EQ(fast, ref) << "round " << round << " cut";
    }
}

// The buffer has the size the bound promises to be enough. A return of 0 therefore counts as a
// failure, except for empty input, whose stream is empty too.
Bytes compress(const Bytes& input, int level) {
    Bytes stream(lzss_compress_bound(input.size()));
    uint64_t n = lzss_compress(stream.data(), stream.size(), input.data(), input.size(), level);
    EXPECT_TRUE(n > 0 || input.empty());
    stream.resize(n);
    return stream;
}

// Decodes into exactly the input's size, so a stream that yields too little shows up as a shorter
// vector. A failed assertion leaves only this helper, and the caller goes on with its next input.
void expect_round_trip(const Bytes& input, const std::string& what) {
    for (int level = kLzssMinLevel; level <= kLzssMaxLevel; ++level) {
        Bytes stream = compress(input, level);
        ASSERT_LE(stream.size(), lzss_compress_bound(input.size()));
        uint32_t result = 0;
        Bytes fast = decode_guarded(&unlzss, stream, static_cast<uint32_t>(input.size()), &result);
        ASSERT_TRUE(fast == input) << what << " at level " << level;
        Bytes ref =
            decode_guarded(&reference_unlzss, stream, static_cast<uint32_t>(input.size()), &result);
        ASSERT_TRUE(ref == input) << what << " at level " << level << " (reference)";
    }
}

TEST(Codec, RoundTripsMadeUpInputs) {
    std::mt19937 rng(7);
    Bytes random(200000);
    for (auto& b : random)
        b = static_cast<unsigned char>(rng());
    Bytes runs;
    // Runs of 1 to 60 bytes fall on both sides of the longest reference, 18. The alphabet has five
    // bytes: the NUL inside the literal counts, and so does the space, which also fills the
    // initial ring.
    for (int i = 0; i < 5000; ++i)
        runs.insert(runs.end(), 1 + rng() % 60, "ab \0z"[rng() % 5]);
    Bytes few_symbols(100000);
    for (auto& b : few_symbols)
        b = "ACGT"[rng() % 4];
    // Each repeat lies exactly one ring length back, at the position about to be overwritten. That
    // is the farthest a 12-bit position can reach, and where an error of one in the distance limit
    // would show.
    Bytes period_4096;
    for (int i = 0; i < 3 * 4096 + 17; ++i)
        period_4096.push_back(random[i % 4096]);

    const std::vector<std::pair<std::string, Bytes>> inputs = {
        {"empty", {}},
        {"one byte", text("x")},
        {"one space", text(" ")},
        {"all spaces", Bytes(70000, ' ')},
        {"a run longer than 18", Bytes(100, 'q')},
        {"longer than 4096", Bytes(random.begin(), random.begin() + 5000)},
        {"longer than 65536 and random", random},
        {"runs", runs},
        {"four symbols", few_symbols},
        {"repeating every 4096 bytes", period_4096},
    };
    for (const auto& [what, input] : inputs)
        expect_round_trip(input, what);
}

// A stream of several blocks, with matches that would cross every cut: each
// block's items are joined into groups that run across the cuts.
TEST(Codec, RoundTripsInputsOfSeveralBlocks) {
    std::mt19937 rng(11);
    Bytes noise(4096);
    for (auto& b : noise)
        b = static_cast<unsigned char>(rng());
    // Each input is a little longer than two blocks, so there are two full cuts and a remainder
    // after them.
    Bytes period, runs, random(2 * kLzssBlock + 3);
    while (period.size() < 2 * kLzssBlock + 100)
        period.insert(period.end(), noise.begin(), noise.end());
    while (runs.size() < 2 * kLzssBlock + 7)
        runs.insert(runs.end(), 1 + rng() % 40, "ab \n"[rng() % 4]);
    for (auto& b : random)
        b = static_cast<unsigned char>(rng());
    for (const auto& [what, input] : std::vector<std::pair<std::string, Bytes>>{
             {"repeating every 4096 bytes", period}, {"runs", runs}, {"random", random}}) {
        for (int level : {1, kLzssDefaultLevel, kLzssMaxLevel}) {
            Bytes stream = compress(input, level);
            uint32_t result = 0;
            Bytes ref = decode_guarded(&reference_unlzss, stream,
                                       static_cast<uint32_t>(input.size()), &result);
            ASSERT_TRUE(ref == input) << what << " at level " << level;
        }
    }
}

// A worker keeps its scratch from block to block, through blocks of any size
// and level: what the scratch held before must never show in the items.
TEST(Codec, ABlockEncodesAlikeWhateverTheScratchHeldBefore) {
    std::mt19937 rng(17);
    Bytes input;
    while (input.size() < kLzssBlock + 2 * kLzssHistory) {
        const std::string word = "word" + std::to_string(rng() % 300) + (rng() % 7 ? " " : "\n");
        input.insert(input.end(), word.begin(), word.end());
    }
    // Scattered random bytes break up the repeated words, so matches end at irregular places.
    for (size_t k = 0; k < 5000; ++k)
        input[rng() % input.size()] = static_cast<unsigned char>(rng());
    // `offset` must be 0 or at least kLzssHistory, because the block's image takes that many bytes
    // from before it; a smaller offset would wrap around in the subtraction.
    struct Block {
        size_t offset, size;
        int level;
    };
    // The same block twice running: a slot left over from the first time
    // would offer a position its own match.
    const std::vector<Block> blocks = {
        {0, 70000, 6},
        {0, 70000, 6},
        {kLzssHistory, 100, 6},
        {0, 5, 1},
        {2 * kLzssHistory, 300000, 3},
        {2 * kLzssHistory, 300000, 3},
        {0, kLzssBlock, 9},
        {kLzssHistory + 777, 70000, 8},
        {kLzssHistory + 1, 1, 8},
        {5 * kLzssHistory, 300000, 2},
    };
    // Lives across the whole list, so the order of the blocks matters: small ones follow large
    // ones and find more left over than they fill themselves.
    LzssScratch kept;
    for (const Block& b : blocks) {
        // The encoder is handed history and block in one piece, with a size that counts the block
        // alone. At offset 0 the history is spaces, matching the decoder's initial ring.
        Bytes image(kLzssHistory, ' ');
        if (b.offset > 0)
            image.assign(input.begin() + static_cast<std::ptrdiff_t>(b.offset - kLzssHistory),
                         input.begin() + static_cast<std::ptrdiff_t>(b.offset));
        image.insert(image.end(), input.begin() + static_cast<std::ptrdiff_t>(b.offset),
                     input.begin() + static_cast<std::ptrdiff_t>(b.offset + b.size));
        // Freed memory comes back from the heap as it was left, so the fresh
        // scratch is cleared by hand, and large enough for any block.
        LzssItems with_kept, with_fresh;
        LzssScratch fresh;
        // Capacity is in bytes while the memory is an array of 32-bit words, hence the division by
        // 4 below. The empty parentheses there are what zero the array.
        fresh.capacity = 4 * kLzssBlock;
        fresh.memory.reset(new uint32_t[fresh.capacity / 4]());
        ASSERT_TRUE(lzss_encode_block(image.data(), b.size, b.offset, b.level, &with_kept, &kept));
        ASSERT_TRUE(
            lzss_encode_block(image.data(), b.size, b.offset, b.level, &with_fresh, &fresh));
        EXPECT_EQ(with_kept.count, with_fresh.count) << b.size << " at level " << b.level;
        EXPECT_TRUE(with_kept.flags == with_fresh.flags) << b.size << " at level " << b.level;
        EXPECT_TRUE(with_kept.payload == with_fresh.payload) << b.size << " at level " << b.level;
    }
}

// Takes up to six files of 1000 to 2000000 bytes from each directory. Which ones depends on the
// machine and its directory order, so the path goes into the failure message.
TEST(Codec, RoundTripsRealFilesFromThisMachine) {
    namespace fs = std::filesystem;
    int files = 0;
    for (const char* dir : {"/usr/include/c++", "/usr/bin", "/usr/share/common-licenses"}) {
        std::error_code ec;
        int here = 0;
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::end(it) && here < 6; it.increment(ec)) {
            // A failed file_size returns the largest value, so such a file is skipped as too long.
            // The increment then resets the error code, and one unreadable entry doesn't end the
            // walk; a missing directory does, before its first step.
            if (!it->is_regular_file(ec) || it->file_size(ec) > 2000000)
                continue;
            std::string content = read_file(it->path().string());
            if (content.size() < 1000)
                continue;
            expect_round_trip(Bytes(content.begin(), content.end()), it->path().string());
            ++here;
        }
        files += here;
    }
    // Without this the test would pass having compressed nothing.
    EXPECT_GT(files, 0) << "no real files found to compress";
}

// 18 spaces fit one reference: a flag byte and two bytes, 3 in all.
TEST(Codec, UsesTheInitialSpacesAndOverlappingCopies) {
    // Leading spaces cost references into the fill; a long run costs one literal
    // and references that overlap what they write.
    EXPECT_LE(compress(Bytes(18, ' '), 6).size(), 3u);
    // 127 bytes are one literal and seven references of 18. These eight items share one flag byte:
    // 1 + 1 + 7 * 2 = 16.
    EXPECT_LE(compress(Bytes(1 + 18 * 7, 'z'), 6).size(), 16u);
}

// Random bytes hardly ever match, so 1000 of them need about 1000 literals and 125 flag bytes, far
// beyond the 500 offered. The encoder must report that with 0, not with a truncated stream.
TEST(Codec, ReportsATooSmallBuffer) {
    Bytes input(1000);
    std::mt19937 rng(1);
    for (auto& b : input)
        b = static_cast<unsigned char>(rng());
    Bytes stream(500);
    EXPECT_EQ(lzss_compress(stream.data(), stream.size(), input.data(), input.size(), 6), 0u);
}

TEST(Codec, HigherLevelsAreNoLargerOnText) {
    std::string source = read_file("/usr/include/stdio.h");
    if (source.empty())
        GTEST_SKIP() << "no /usr/include/stdio.h";
    // Five doublings make the text 32 times as long.
    for (int i = 0; i < 5; ++i)
        source += source;
    Bytes input(source.begin(), source.end());
    size_t greedy = compress(input, 1).size();
    size_t lazy = compress(input, 5).size();
    size_t optimal = compress(input, 9).size();
    // Equal sizes pass. The order is checked for this one text and is no promise for arbitrary
    // input.
    EXPECT_LE(lazy, greedy);
    EXPECT_LE(optimal, lazy);
}

}  // namespace
