/*
 * Turns an entry's path into comparison keys, tests whether it may be made, and opens the
 * directories that lead to its file. Each function walks the string itself, treating both slashes
 * as separators. The checks and the keys only read the path, while the directory walk edits it in
 * place and carries open handles from one call to the next in the caller's `DirChain`. That chain
 * is changed without a lock, so one chain must not serve two threads at once.
 */
#include <cstring>
#include <string>
#include <vector>

#include "extraction/paths.h"
#include "platform/platform.h"

namespace quarnix {

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

constexpr uint64_t kHashStart = 0xcbf29ce484222325ull;

// The state can be resumed: hashing "A" and then "/B" from that result equals hashing "A/B" at
// once, which lets `path_keys` take every directory's hash in one pass. The cast keeps bytes above
// 0x7f from being sign-extended into the upper bits.
uint64_t hash_bytes(uint64_t hash, const char* begin, const char* end) {
    for (; begin != end; ++begin) {
        hash ^= static_cast<unsigned char>(*begin);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

// With folding, "Dir./sub/f.txt" gives the key "DIR/SUB/F.TXT"; `dirs` gets the hashes of "DIR"
// and "DIR/SUB", and `parent` equals the latter. A file directly below the root keeps
// `kHashStart`, the empty key's hash, as its parent.
void path_keys(const char* path, PathKeys* keys) {
    static const bool folds = platform_names_fold_case();
    constexpr size_t prefix_size = sizeof kTempPrefix - 1;
    std::string& key = keys->key;
    key.clear();
    keys->dirs.clear();
    keys->temp_like = false;
    uint64_t hash = kHashStart;  // of `key` as it stands between components
    keys->parent = hash;
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p != '\0' && !is_separator(*p))
            continue;
        if (p > component) {
            const size_t joined = key.size();
            if (joined > 0)
                key += '/';
            const size_t start = key.size();
            key.append(component, p);
            if (folds) {
                while (key.size() > start && (key.back() == '.' || key.back() == ' '))
                    key.pop_back();
                for (size_t i = start; i < key.size(); ++i) {
                    if (key[i] >= 'a' && key[i] <= 'z')
                        key[i] = static_cast<char>(key[i] - 'a' + 'A');
                }
            }
            // Measured after folding, so the prefix is folded the same way before it is compared.
            const size_t length = key.size() - start;
            if (length >= prefix_size) {
                bool same = true;
                for (size_t i = 0; i < prefix_size && same; ++i) {
                    char c = kTempPrefix[i];
                    if (folds && c >= 'a' && c <= 'z')
                        c = static_cast<char>(c - 'a' + 'A');
                    same = key[start + i] == c;
                }
                keys->temp_like = keys->temp_like || same;
            }
            // Cutting back to `joined` also removes the "/" added for this component, so "a/./b"
            // and "a/b" share one key.
            if (length == 0 || (length == 1 && key[start] == '.'))
                key.resize(joined);
            else
                hash = hash_bytes(hash, key.data() + joined, key.data() + key.size());
        }
        if (*p == '\0')
            break;
        keys->parent = hash;
        if (!key.empty())
            keys->dirs.push_back(hash);
        component = p + 1;
    }
    keys->hash = hash;
}

namespace {

// Only a component of exactly two dots is refused: "a/../b" fails, "a/..b" passes. The terminator
// ends a component too, so a trailing ".." is caught. An empty path passes.
bool check_components(const char* path, bool colon_refused) {
    if (is_separator(path[0]))
        return false;
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p == ':' && colon_refused)
            return false;
        if (*p == '\0' || is_separator(*p)) {
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return false;
            if (*p == '\0')
                return true;
            component = p + 1;
        }
    }
}

}  // namespace

bool check_path(const char* path) {
    return check_components(path, true);
}

bool check_path_here(const char* path) {
    return check_components(path, !platform_colon_is_plain());
}

bool names_device(const char* path) {
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (p > component &&
                platform_is_device_name(component, static_cast<size_t>(p - component)))
                return true;
            if (*p == '\0')
                return false;
            component = p + 1;
        }
    }
}

DirHandle open_output_root(const std::string& path) {
    // A `shared_ptr` runs its deleter even for a null pointer, hence the test.
    return DirHandle(platform_open_dir(path.c_str()), [](PlatformDir* dir) {
        if (dir)
            platform_close_dir(dir);
    });
}

// `*file_name` points into `path`, so it lasts no longer than that buffer.
DirHandle mkdirs(DirChain* chain, char* path, const char** file_name) {
    if (!chain->root)
        return nullptr;
    DirHandle dir = chain->root;
    size_t depth = 0;  // directories of this path entered so far
    char* component = path;
    for (;;) {
        while (is_separator(*component)) {
            *component = '\\';
            ++component;
        }
        char* end = component;
        while (*end != '\0' && !is_separator(*end))
            ++end;
        if (*end == '\0')
            break;  // the file name, empty when the path ends with a separator
        *end = '\0';
        // With "a", "b", "c" held, the path "a/x/f" reuses "a", drops "b" and "c", then enters "x"
        // from "a". A shorter path such as "a/f" drops nothing.
        if (depth < chain->names.size() && chain->names[depth] == component) {
            dir = chain->dirs[depth];
        } else {
            // The previous entry's chain is kept up to where this path leaves
            // it, and no deeper than it may hold; deeper directories are
            // opened from the deepest one it holds, one below the other.
            if (depth < chain->names.size()) {
                chain->names.resize(depth);
                chain->dirs.resize(depth);
            }
            DirHandle next(platform_enter_dir(dir.get(), component), [](PlatformDir* d) {
                if (d)
                    platform_close_dir(d);
            });
            if (!next.get()) {
                *end = '\\';
                return nullptr;
            }
            // The first test keeps `names` and `dirs` free of gaps: once a level is not held, no
            // deeper one may be. `dir` alone then keeps the current directory open.
            if (depth == chain->names.size() && depth < chain->most_held) {
                chain->names.emplace_back(component);
                chain->dirs.push_back(next);
            }
            dir = next;
        }
        *end = '\\';
        ++depth;
        component = end + 1;
    }
    *file_name = component;
    return dir;
}

}  // namespace quarnix
