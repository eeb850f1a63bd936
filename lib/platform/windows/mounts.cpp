// The mounts of the system: Windows has no read ahead of a mount to set.
#include "platform/platform.h"

namespace quarnix {

bool platform_raise_read_ahead(const std::string&, unsigned) {
    return false;
}

}  // namespace quarnix
