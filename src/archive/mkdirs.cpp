/*
 * Refuses paths that start with a separator, hold a colon or have a ".." component, and makes a
 * path's directories by entering each before making the next inside it.
 */
#include <cstdlib>
#include <cstring>

#include "archive.h"
#include "platform.h"

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

bool check_path(const char* path) {
    if (is_separator(path[0]))
        return false;
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p == ':')
            return false;
        // The NUL ends a component as a separator does, so "a/.." is refused, while "..." passes
        // with its length of 3.
        if (*p == '\0' || is_separator(*p)) {
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return false;
            if (*p == '\0')
                return true;
            component = p + 1;
        }
    }
}

void mkdirs(char* path) {
    // Without the starting directory there is no way back, so nothing is
    // entered at all.
    char* start_dir = platform_getcwd();
    if (!start_dir)
        return;

    char* component = path;
    for (;;) {
        // Runs of separators give no empty component: "a//b/c" makes a, then b inside it, and
        // leaves c as the file name.
        while (is_separator(*component)) {
            *component = '\\';
            ++component;
        }
        if (*component == '\0')
            break;
        char* end = component;
        while (*end != '\0' && !is_separator(*end))
            ++end;
        if (*end == '\0')
            break;  // the file name
        *end = '\\';

        const size_t length = static_cast<size_t>(end - component);
        char* name = static_cast<char*>(std::malloc(length + 2));
        if (!name)
            break;
        std::memcpy(name, component, length + 1);  // the component and its "\\"
        name[length + 1] = '\0';
        bool entered = platform_chdir_entry(name);
        // Only a second failed entry counts as failure, so the result of making the directory is
        // not needed.
        if (!entered) {
            platform_mkdir_entry(name);
            entered = platform_chdir_entry(name);
        }
        std::free(name);
        if (!entered)
            break;
        component = end + 1;
    }

    // Every break above lands here, so stopping halfway still leads back.
    platform_chdir(start_dir);
    std::free(start_dir);
}
