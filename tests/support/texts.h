// Contents for test entries that exercise the codec in known ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `size` bytes of lines that all begin with one phrase: a text whose ring at
// any point owes something to every byte before it.
inline std::string text_of(size_t size) {
    std::string text;
    for (uint64_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i * 2654435761u % 1000003) + "\n";
    text.resize(size);
    return text;
}

// `size` bytes of words of pseudo-random letters, `seed` choosing which: a
// text whose every stretch of 4 KiB is made anew, unlike text_of(), whose
// phrase recurs throughout.
inline std::string words_of(size_t size, uint64_t seed = 11) {
    std::string text;
    while (text.size() < size) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t r = seed >> 33;
        text += static_cast<char>('a' + r % 26);
        if (r % 7 == 0)
            text += r % 61 == 0 ? '\n' : ' ';
    }
    text.resize(size);
    return text;
}

// `size` bytes of numbered rows, from row `seed` on: a text that compresses
// well, unlike in any stretch.
inline std::string rows_of(size_t size, int seed = 0) {
    std::string text;
    for (uint64_t i = static_cast<uint64_t>(seed); text.size() < size; ++i)
        text += "row " + std::to_string(i * 7919 % 100003) + " of a long file\n";
    text.resize(size);
    return text;
}

// `size` bytes of xorshift noise from `seed` (not 0): bytes that do not
// compress.
inline std::string noise_of(size_t size, uint32_t seed = 2463534242u) {
    std::string noise(size, '\0');
    for (char& c : noise) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = static_cast<char>(seed);
    }
    return noise;
}
