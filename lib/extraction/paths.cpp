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

// A component as the file system compares names.
std::string fold(const char* begin, const char* end) {
    std::string name(begin, end);
    if (platform_names_fold_case()) {
        while (!name.empty() && (name.back() == '.' || name.back() == ' '))
            name.pop_back();
        for (char& c : name) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

}  // namespace

std::vector<std::string> path_keys(const char* path, bool* temp_like) {
    const std::string prefix = fold(kTempPrefix, kTempPrefix + sizeof kTempPrefix - 1);
    std::vector<std::string> keys;
    std::string key;
    *temp_like = false;
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p != '\0' && !is_separator(*p))
            continue;
        if (p > component) {
            const std::string name = fold(component, p);
            *temp_like = *temp_like || name.compare(0, prefix.size(), prefix) == 0;
            if (name != "." && !name.empty()) {
                if (!key.empty())
                    key += '/';
                key += name;
            }
        }
        keys.push_back(key);
        if (*p == '\0')
            return keys;
        component = p + 1;
    }
}

bool check_path(const char* path) {
    if (is_separator(path[0]))
        return false;
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p == ':')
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
    return DirHandle(platform_open_dir(path.c_str()), [](PlatformDir* dir) {
        if (dir)
            platform_close_dir(dir);
    });
}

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
