// How names and figures are written out: for a terminal and as JSON.
#pragma once

#include <cstdint>
#include <string>

// The separator that entry paths are shown with: the system's own, as its
// users type paths ("\\" on Windows, "/" elsewhere).
#ifdef _WIN32
constexpr char kShownSeparator = '\\';
#else
constexpr char kShownSeparator = '/';
#endif

// The entry path `path` (either separator, as stored) with kShownSeparator
// between its components.
std::string typed_path(const std::string& path);

// An entry's path as pre names it on a terminal: typed_path, then shown.
std::string shown_path(const std::string& path);

// `name` as a terminal may be shown it: control bytes as cat -v shows them.
std::string shown(const std::string& name);

// A JSON string of `name`'s bytes: UTF-8 where they are valid, each other
// byte as the code point of its value, so every name survives.
std::string json_string(const std::string& name);

// The space that packing `size` bytes into `packed` saves, in whole percent
// ("0%" for an empty entry), as unzip shows it.
std::string saved(uint64_t size, uint64_t packed);
