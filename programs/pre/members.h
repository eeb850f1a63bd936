// Which entries a command's MEMBERs name, and how names are written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The MEMBERs of a command line. A member is a path ("/" or "\\" between
// components, runs of them and "." components not counting), which selects
// the entry of that path and every entry below it, or a pattern with "*"
// (any run of bytes, "/" included), "?" (one byte) and "[...]" (one byte of a
// set; "!" or "^" first negates, "a-z" is a range), matched the same way
// against the whole path and each of its leading directories, with "/"
// between components.
class Members {
  public:
    explicit Members(std::vector<std::string> members);

    // True when no member was given.
    bool empty() const { return members_.empty(); }

    // True when a member names the entry `path` (as stored); marks the
    // members that do.
    bool match(const std::string& path);

    // The members, as given, that no path matched so far.
    std::vector<std::string> unmatched() const;

  private:
    std::vector<std::string> given_;
    std::vector<std::string> members_;  // as compared
    std::vector<bool> globs_;
    std::vector<bool> matched_;
};

// True when `pattern` ("*", "?", "[...]") matches the whole of `text`.
bool glob_match(const char* pattern, const char* text);

// The components of `path` joined by "/": either separator, runs of them and
// "." components counting as nothing.
std::string normal_path(const std::string& path);

// The length (2 to 4) of the well-formed UTF-8 sequence of more than one byte
// that begins at `p` (of `n` bytes), 1 for an ASCII byte, 0 for a byte that
// begins none.
size_t utf8_sequence(const unsigned char* p, size_t n);
