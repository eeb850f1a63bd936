// What the platform's file names allow.
#include <cstddef>

#include "platform/platform.h"

namespace quarnix {

bool platform_is_device_name(const char*, size_t) {
    return false;
}

bool platform_colon_is_plain() {
    return true;
}

bool platform_names_fold_case() {
    return false;
}

}  // namespace quarnix
