// Numbers on the programs' command lines.
#pragma once

#include <cstdlib>

// Reads all of `text` as a decimal number from `low` to `high` into
// `*value`; false, leaving it as it was, when it is not one.
inline bool parse_number(const char* text, int low, int high, int* value) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n < low || n > high)
        return false;
    *value = static_cast<int>(n);
    return true;
}
