#include <cstdio>
#include <new>

#include "run.h"

#ifdef _WIN32
// The start-up expands wildcards in the arguments before main sees them, as
// the system's own console programs do.
extern "C" {
int _dowildcard = -1;
}
#endif

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::printf("\t\t-Not enough memory to decode this file!\n");
        return 2;
    }
}
