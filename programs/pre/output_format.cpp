// How names and figures are written out.
#include "output_format.h"

#include <cstdio>

#include "members.h"

std::string shown(const std::string& name) {
    std::string out;
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and count as
    // control bytes.
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            // Adding '@' (0x40) turns escape, 0x1B, into "^[".
            out += static_cast<char>(c == 0x7F ? '?' : c + '@');
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string typed_path(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '/' || c == '\\')
            c = kShownSeparator;
    }
    return out;
}

std::string shown_path(const std::string& path) {
    return shown(typed_path(path));
}

std::string json_string(const std::string& name) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    for (size_t i = 0; i < n;) {
        // Longer sequences are copied whole; ASCII and stray bytes are handled singly below.
        const size_t length = utf8_sequence(p + i, n - i);
        if (length > 1) {
            out.append(name, i, length);
            i += length;
            continue;
        }
        const unsigned char c = p[i++];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Writes the code point as two UTF-8 bytes: a stray 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out + "\"";
}

std::string saved(uint64_t size, uint64_t packed) {
    if (size == 0)
        return "0%";
    // Signed, so that growth shows as a loss: 100 bytes packed into 120 give "-20%". Division cuts
    // toward zero: 3 into 1 gives "66%".
    const int64_t percent = (static_cast<int64_t>(size) - static_cast<int64_t>(packed)) * 100 /
                            static_cast<int64_t>(size);
    return std::to_string(percent) + "%";
}
