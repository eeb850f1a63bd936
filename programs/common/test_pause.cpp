#include "test_pause.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

TestPause::TestPause(const char* program) : program_(program) {
    const char* value = std::getenv("QUARNIX_TEST_PAUSE_AFTER");
    if (!value)
        return;
    char* end = nullptr;
    const unsigned long long after = std::strtoull(value, &end, 10);
    if (*value >= '0' && *value <= '9' && *end == '\0')
        after_ = after;
}

void TestPause::entry_done() {
    if (after_ == 0 || ++done_ != after_)
        return;
    std::fprintf(stderr, "%s: paused after %llu entries\n", program_,
                 static_cast<unsigned long long>(after_));
    std::fflush(stderr);
    quarnix::platform_wait_for_stop(30000);
}
