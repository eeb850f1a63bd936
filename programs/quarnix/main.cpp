#include "run.h"

#ifdef _WIN32
// The start-up expands wildcards in the arguments before main sees them, as
// the system's own console programs do.
extern "C" {
int _dowildcard = -1;
}
#endif

int main(int argc, char** argv) {
    return run(argc, argv);
}
