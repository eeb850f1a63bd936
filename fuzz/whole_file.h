// A file a fuzz target made, read back whole.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// The bytes of the file at `path`; aborts when it cannot be opened.
inline std::string whole_file(const std::string& path) {
    std::string content;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        std::abort();
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        content.append(buffer, got);
    std::fclose(f);
    return content;
}
