// Which entries a command selects, and how names are compared.
#include "members.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A "]" alone makes no pattern. There is no escape, so a plain name holding one of these three
// bytes is tried as a pattern too.
bool is_glob(const std::string& pattern) {
    return pattern.find_first_of("*?[") != std::string::npos;
}

// Where the components of the normal path `path` begin and end.
void components(const std::string& path, std::vector<size_t>* starts, std::vector<size_t>* ends) {
    // The caller reuses both vectors from path to path, so they are emptied first. For "a/bc/d"
    // the starts become 0, 2, 5 and the ends 1, 4, 6, each end one past its component.
    starts->clear();
    ends->clear();
    if (path.empty())
        return;
    starts->push_back(0);
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
        ends->push_back(at);
        starts->push_back(at + 1);
    }
    ends->push_back(path.size());
}

}  // namespace

// `matched_` takes its size from `given_`, so `given_` must stay declared first. Index i means the
// same member in both; a name given twice keeps both indexes under one key, and one hit marks
// both.
Members::Members(std::vector<std::string> members, std::vector<std::string> excludes)
    : given_(std::move(members)), matched_(given_.size(), false) {
    // Names are looked up, patterns tried one by one: a -T list of many
    // names costs a few lookups an entry, not a pass over the list.
    for (size_t i = 0; i < given_.size(); ++i) {
        if (is_glob(given_[i]))
            member_globs_.push_back({normal_path(given_[i]), i});
        else
            member_names_[normal_path(given_[i])].push_back(i);
    }
    for (const std::string& e : excludes) {
        if (is_glob(e))
            exclude_globs_.push_back(normal_path(e));
        else
            exclude_names_.insert(normal_path(e));
    }
}

// Reads `starts_` and `ends_`, which match() must have filled for this same path. For "a/b/c" the
// runs tried are "a", "a/b", "a/b/c", "b", "b/c" and "c", so excluding "b" also drops what lies
// below it.
bool Members::excluded(const std::string& normal) {
    if (exclude_names_.empty() && exclude_globs_.empty())
        return false;
    // Every run of whole components: from any component, to any one after it.
    for (const size_t start : starts_) {
        for (const size_t end : ends_) {
            if (end <= start)
                continue;
            const std::string run = normal.substr(start, end - start);
            if (exclude_names_.count(run))
                return true;
            for (const std::string& glob : exclude_globs_) {
                if (glob_match(glob.c_str(), run.c_str()))
                    return true;
            }
        }
    }
    return false;
}

bool Members::match(const std::string& path) {
    if (all())
        return true;
    const std::string normal = normal_path(path);
    components(normal, &starts_, &ends_);
    // An excluded entry still counts as found for the members that name it,
    // as tar has it: "--exclude d d/x" leaves d/x out quietly.
    const bool out = excluded(normal);
    if (given_.empty())
        return !out;
    bool any = false;
    auto hit = [&](size_t i) {
        matched_[i] = true;
        any = true;
    };
    // The whole path and each of its leading directories; "" (a MEMBER of
    // "." or "/") names the top, and so every entry.
    ends_.insert(ends_.begin(), 0);
    for (const size_t end : ends_) {
        const std::string lead = normal.substr(0, end);
        const auto named = member_names_.find(lead);
        if (named != member_names_.end()) {
            for (const size_t i : named->second)
                hit(i);
        }
        for (const auto& [glob, i] : member_globs_) {
            if (glob_match(glob.c_str(), lead.c_str()))
                hit(i);
        }
    }
    return any && !out;
}

bool read_member_list(const std::string& name, bool null, std::vector<std::string>* members) {
    std::FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (!in)
        return false;
    const char end = null ? '\0' : '\n';
    std::string line;
    for (;;) {
        const int c = std::getc(in);
        if (c == EOF || c == end) {
            // Only line mode drops a "\r"; between NUL bytes it belongs to the name.
            if (!null && !line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                members->push_back(line);
            line.clear();
            // Tested after the push, so a last name without its terminator still counts.
            if (c == EOF)
                break;
        } else {
            line += static_cast<char>(c);
        }
    }
    // The error state is read before the close, and errno is put back after it because fclose may
    // change it. On false, names read before the error stay in `*members`.
    const bool ok = !std::ferror(in);
    const int error = errno;
    if (in != stdin)
        std::fclose(in);
    errno = error;
    return ok;
}

std::vector<std::string> Members::unmatched() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < given_.size(); ++i) {
        if (!matched_[i])
            out.push_back(given_[i]);
    }
    return out;
}

namespace {

// Matches one "[...]" set at `*pattern` (just past "[") against `c`;
// advances `*pattern` past the "]". False with `*pattern` null when the set
// is not closed (then "[" stands for itself).
bool match_set(const char** pattern, unsigned char c, bool* closed) {
    const char* p = *pattern;
    bool negate = false;
    if (*p == '!' || *p == '^') {
        negate = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    // A "]" in first place is a byte of the set, not its end: "[]a]" takes "]" or "a".
    for (; *p && (first || *p != ']'); first = false) {
        const unsigned char low = static_cast<unsigned char>(*p);
        // A "-" just before the "]" is an ordinary byte: "[a-]" takes "a" or "-".
        if (p[1] == '-' && p[2] && p[2] != ']') {
            const unsigned char high = static_cast<unsigned char>(p[2]);
            found = found || (c >= low && c <= high);
            p += 3;
        } else {
            found = found || c == low;
            ++p;
        }
    }
    *closed = *p == ']';
    // An unclosed set leaves `*pattern` where it was; the caller must then ignore the result and
    // go by `closed`.
    if (*closed)
        *pattern = p + 1;
    return found != negate;
}

}  // namespace

bool glob_match(const char* pattern, const char* text) {
    // Backtracking to the last "*" is enough for these patterns.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        // A "*" first stands for no bytes at all, and grows only when what follows fails.
        if (*pattern == '*') {
            star = ++pattern;
            resume = text;
            continue;
        }
        bool ok = false;
        const char* next = pattern;
        if (*pattern == '?') {
            ok = true;
            next = pattern + 1;
        } else if (*pattern == '[') {
            bool closed = false;
            const char* p = pattern + 1;
            ok = match_set(&p, static_cast<unsigned char>(*text), &closed);
            if (closed) {
                next = p;
            } else {
                ok = *text == '[';
                next = pattern + 1;
            }
        } else if (*pattern) {
            ok = *pattern == *text;
            next = pattern + 1;
        }
        if (ok) {
            pattern = next;
            ++text;
        } else if (star) {
            // Lets the last "*" take one more byte and tries the rest again. With "*ab" on "aab",
            // "b" fails at the second "a", so the star takes the first "a" and "ab" then fits.
            pattern = star;
            text = ++resume;
        } else {
            return false;
        }
    }
    // The text has run out, and stars left over match nothing: "a*" takes "a".
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// Turns "./a//b\c/" into "a/b/c" and "/" into "". A ".." is kept as a component like any other.
std::string normal_path(const std::string& path) {
    std::string out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find_first_of("/\\", at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        at = end + 1;
    }
    return out;
}

// Needs `n` of at least 1, as the first byte is read unchecked.
size_t utf8_sequence(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    // Tests the length before reading, so a sequence cut off by the end of the input gives 0. The
    // narrower bounds passed for some second bytes shut out overlong forms, surrogates and values
    // past U+10FFFF.
    auto cont = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < n && p[i] >= low && p[i] <= high;
    };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c == 0xE0)
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED)
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0)
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4)
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}
