/*
 * Writes and parses the names by which a temporary file tells its maker's process.
 */
#include "platform/temp_names.h"

#include <cstdio>
#include <cstdlib>

namespace quarnix {

void make_temp_name(char name[kTempNameSize], unsigned pid, unsigned n) {
    std::snprintf(name, kTempNameSize, "%s%u-%u", kTempPrefix, pid, n);
}

bool temp_name_maker(const std::string& name, unsigned long* pid) {
    const size_t prefix = sizeof kTempPrefix - 1;
    if (name.compare(0, prefix, kTempPrefix) != 0)
        return false;
    char* end = nullptr;
    *pid = std::strtoul(name.c_str() + prefix, &end, 10);
    // Needs a number followed by "-": after the prefix, "12-3" gives 12, while "12" fails.
    return end != name.c_str() + prefix && *end == '-';
}

}  // namespace quarnix
