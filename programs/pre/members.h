// Which entries a command's MEMBERs name, and how names are written.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// The MEMBERs of a command line and its --exclude patterns, as tar takes
// them. A member is a path ("/" or "\\" between components, runs of them and
// "." components not counting, on either side), which selects the entry of
// that path and every entry below it, or a pattern with "*" (any run of
// bytes, "/" included), "?" (one byte) and "[...]" (one byte of a set; "!" or
// "^" first negates, "a-z" is a range), matched the same way against the
// whole path and each of its leading directories. An exclude pattern is
// matched the same way from any component on, so that "*.o" or "cache"
// leaves them out at any depth; an excluded entry is selected by no member,
// yet counts as found for those that name it. A member of "." names every
// entry.
class Members {
  public:
    explicit Members(std::vector<std::string> members, std::vector<std::string> excludes = {});

    // True when no member was given.
    bool empty() const { return given_.empty(); }

    // True when every entry is selected: no member and no exclude.
    bool all() const { return given_.empty() && exclude_names_.empty() && exclude_globs_.empty(); }

    // True when the entry `path` (as stored) is selected: excluded by no
    // pattern, and named by a member when there are any; marks the members
    // that name it, excluded or not.
    bool match(const std::string& path);

    // The members, as given, that no path matched so far.
    std::vector<std::string> unmatched() const;

  private:
    bool excluded(const std::string& normal);

    std::vector<std::string> given_;
    std::vector<bool> matched_;
    // As compared (normal_path): names to their members, patterns one by one.
    std::unordered_map<std::string, std::vector<size_t>> member_names_;
    std::vector<std::pair<std::string, size_t>> member_globs_;
    std::unordered_set<std::string> exclude_names_;
    std::vector<std::string> exclude_globs_;
    std::vector<size_t> starts_, ends_;  // of the components of the path in hand
};

// Adds the members listed in the file `name` ("-": standard input) to
// `*members`: one a line ("\n" or "\r\n"), or ended by NUL bytes with
// `null`; empty ones are skipped. False when it cannot be read, errno set.
bool read_member_list(const std::string& name, bool null, std::vector<std::string>* members);

// True when `pattern` ("*", "?", "[...]") matches the whole of `text`.
bool glob_match(const char* pattern, const char* text);

// The components of `path` joined by "/": either separator, runs of them and
// "." components counting as nothing.
std::string normal_path(const std::string& path);

// The length (2 to 4) of the well-formed UTF-8 sequence of more than one byte
// that begins at `p` (of `n` bytes), 1 for an ASCII byte, 0 for a byte that
// begins none.
size_t utf8_sequence(const unsigned char* p, size_t n);
