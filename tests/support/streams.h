// Compressed streams for the tests of the decoders: made by the encoder, or
// laid out by hand where the encoder would never make them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quarnix/lzss.h"

// `content` compressed at `level`.
inline std::string stream_of(const std::string& content, int level = 6) {
    std::vector<unsigned char> out(quarnix::lzss_compress_bound(content.size()));
    const uint64_t n = quarnix::lzss_compress(
        out.data(), out.size(), reinterpret_cast<const unsigned char*>(content.data()),
        content.size(), level);
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// `groups` groups of references only, at random places and lengths: a
// reference lies across every boundary a reader in pieces may choose.
inline std::string all_references(size_t groups) {
    std::mt19937 rng(13);
    std::string s;
    for (size_t g = 0; g < groups; ++g) {
        s += '\0';
        for (int item = 0; item < 16; ++item)
            s += static_cast<char>(rng());
    }
    return s;
}
