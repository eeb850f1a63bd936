// How names and figures are written out: for a terminal and as JSON.
#pragma once

#include <cstdint>
#include <string>

// `name` as a terminal may be shown it: control bytes as cat -v shows them.
std::string shown(const std::string& name);

// A JSON string of `name`'s bytes: UTF-8 where they are valid, each other
// byte as the code point of its value, so every name survives.
std::string json_string(const std::string& name);

// The space that packing `size` bytes into `packed` saves, in whole percent
// ("0%" for an empty entry), as unzip shows it.
std::string saved(uint64_t size, uint64_t packed);
