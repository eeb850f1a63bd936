/*
 * Sorts the comma-separated -o words into three groups: those without effect here, those that set
 * fields of MountOptions, and the rest, which are added unchanged to the text for libfuse. The
 * helpers convert a value only when the whole of it is a number in range. Words are handled from
 * left to right, so a later one overrides an earlier one. The first unusable value ends the
 * parsing, and fields set by the words before it keep their new values.
 */
#include "mount_options.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// Empty words vanish: "a,,b," gives a and b. A comma always separates, with no way to quote it.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    // With the position equal to the size, nothing is added and the position moves past the end,
    // which stops the loop.
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

bool whole_number(const std::string& text, int base, uint64_t most, uint64_t* value) {
    // strtoull itself would accept a sign and turn "-1" into a huge number, so signs are refused
    // beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // Text left over, as in "12x", makes the value invalid.
    if (errno != 0 || *end != '\0' || v > most)
        return false;
    *value = v;
    return true;
}

// A size in bytes, with K, M or G (powers of 1024) after it.
bool size_value(std::string text, uint64_t* bytes) {
    int shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                break;
        }
        // "8M" becomes "8" with a shift of 20, which gives 8388608. A lone "M" leaves an empty
        // text, which whole_number refuses.
        if (shift != 0)
            text.pop_back();
    }
    uint64_t v = 0;
    if (!whole_number(text, 10, uint64_t{1} << 40, &v))
        return false;
    *bytes = v << shift;
    return true;
}

bool seconds_value(const std::string& text, double* seconds) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) so that "nan", which strtod accepts, fails too; the upper bound catches
    // "inf".
    if (errno != 0 || *end != '\0' || !(v >= 0) || v > 1e9)
        return false;
    *seconds = v;
    return true;
}

}  // namespace

bool parse_mount_options(const std::string& text, MountOptions* o, std::string* error) {
    // libfuse's high-level options that change nothing here: the archive
    // never changes under the mount and every inode is the tree's own.
    static const char* const kSameHere[] = {
        "kernel_cache", "auto_cache", "noauto_cache", "no_rofd_flush", "hard_remove", "use_ino",
        "readdir_ino",  "nopath",     "intr",         "noforget",      "ro"};
    // Their values are checked, then dropped: the mount does not use them.
    static const char* const kNumbered[] = {"remember", "intr_signal"};
    for (const std::string& word : split(text)) {
        const size_t eq = word.find('=');
        const std::string key = word.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        const bool valued = eq != std::string::npos;
        // Returns false so that callers can pass it straight on; "umask=9" gives "-o umask=9: not
        // an octal mode".
        auto bad_value = [&](const char* what) {
            *error = "-o " + word + ": " + what;
            return false;
        };
        bool same = false;
        // These count only without a value; "ro=1" is not taken here and goes on to the branches
        // below.
        for (const char* s : kSameHere)
            same = same || (!valued && key == s);
        if (same)
            continue;
        bool numbered = false;
        for (const char* s : kNumbered)
            numbered = numbered || key == s;
        uint64_t n = 0;
        if (numbered) {
            // A word without "=" has an empty value, which fails here as well.
            if (!whole_number(value, 10, 1u << 30, &n))
                return bad_value("not a whole number");
        } else if (key == "cache" && valued) {
            if (!size_value(value, &o->cache))
                return bad_value("not a size (bytes, or a number with K, M or G)");
        } else if (word == "noindex") {
            o->index = false;
        } else if (word == "rw") {
            o->rw = true;
        } else if (word == "direct_io") {
            o->direct_io = true;
        } else if (key == "attr_timeout" || key == "entry_timeout" || key == "negative_timeout" ||
                   key == "ac_attr_timeout") {
            double seconds = 0;
            if (!valued || !seconds_value(value, &seconds))
                return bad_value("not a number of seconds");
            // ac_attr_timeout matches none of these: its number is checked but has no effect.
            if (key == "attr_timeout")
                o->attr_timeout = seconds;
            else if (key == "entry_timeout")
                o->entry_timeout = seconds;
            else if (key == "negative_timeout")
                o->negative_timeout = seconds;
        } else if (key == "uid" || key == "gid") {
            // The largest 32-bit number is left out because, as an id, it stands for "none". The
            // flag set below tells uid=0 from no uid given.
            if (!valued || !whole_number(value, 10, 0xFFFFFFFEu, &n))
                return bad_value("not a user or group number");
            (key == "uid" ? o->set_uid : o->set_gid) = true;
            (key == "uid" ? o->uid : o->gid) = static_cast<unsigned>(n);
        } else if (key == "umask") {
            // Read in base 8: "022" gives 18, the bits for writing by group and others.
            if (!valued || !whole_number(value, 8, 07777, &n))
                return bad_value("not an octal mode");
            o->set_umask = true;
            o->umask = static_cast<unsigned>(n);
        } else if (word == "clone_fd") {
            o->clone_fd = true;
        } else if (key == "max_idle_threads" || key == "max_threads") {
            // Zero idle threads are allowed, zero threads are not. Without the option the field
            // keeps its -1.
            if (!valued || !whole_number(value, 10, 100000, &n) || (key == "max_threads" && n == 0))
                return bad_value("not a number of threads");
            (key == "max_threads" ? o->max_threads : o->max_idle_threads) = static_cast<int>(n);
        } else if (key == "max_read" && valued && whole_number(value, 10, 0xFFFFFFFFu, &n)) {
            // For the kernel, and for the connection, which must agree.
            o->max_read = static_cast<unsigned>(n);
            o->fuse += (o->fuse.empty() ? "" : ",") + word;
        } else if (key == "modules") {
            return bad_value("libfuse's modules need its high-level interface");
        } else {
            o->fuse += (o->fuse.empty() ? "" : ",") + word;
        }
    }
    return true;
}
