// prepack: packs a directory tree into a PRE archive.
#include <cstdio>
#include <new>

#include "pack_command.h"
#include "platform/platform.h"

#ifdef _WIN32
// The start-up expands wildcards in the arguments before main sees them, as
// the system's own console programs do.
extern "C" {
int _dowildcard = -1;
}
#endif

int main(int argc, char** argv) {
    quarnix::platform_plain_line_ends();
    try {
        return pack_command(argc, argv, "prepack", "prepack");
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "prepack: not enough memory\n");
        return 1;
    }
}
