// What the platform's file names allow.
#include <cstddef>

#include "platform/platform.h"

namespace quarnix {

namespace {

bool equals_ignoring_case(const char* a, size_t length, const char* b) {
    for (size_t i = 0; i < length; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return b[length] == '\0';
}

}  // namespace

bool platform_is_device_name(const char* component, size_t length) {
    // Windows reads these names as devices in every directory, also with an
    // extension and with trailing dots and spaces: "con", "Nul.txt", "COM1 ".
    size_t stem = 0;
    while (stem < length && component[stem] != '.')
        ++stem;
    while (stem > 0 && component[stem - 1] == ' ')
        --stem;
    static const char* const kDevices[] = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* device : kDevices) {
        if (equals_ignoring_case(component, stem, device))
            return true;
    }
    return false;
}

bool platform_colon_is_plain() {
    return false;
}

bool platform_names_fold_case() {
    return true;
}

}  // namespace quarnix
