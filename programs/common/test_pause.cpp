/*
 * Lets a test hold the program at a known point, chosen through environment variables. One pause
 * counts finished entries in an object and ends on a stop or a timeout; the other is static,
 * matches a step's name and ends with standard input.
 */
#include "test_pause.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

TestPause::TestPause(const char* program, const std::atomic<bool>* stop)
    : program_(program), stop_(stop) {
    const char* value = std::getenv("QUARNIX_TEST_PAUSE_AFTER");
    if (!value)
        return;
    char* end = nullptr;
    after_ = std::strtoull(value, &end, 10);
    // Trailing text switches the pause off: "3" gives 3, "3x" gives 0.
    if (*end != '\0')
        after_ = 0;
}

void TestPause::entry_done() {
    // Equality makes it fire once; later entries pass straight through.
    if (after_ == 0 || ++done_ != after_)
        return;
    std::fprintf(stderr, "%s: paused after %llu entries\n", program_,
                 static_cast<unsigned long long>(after_));
    std::fflush(stderr);
    if (!stop_) {
        quarnix::platform_wait_for_stop(10000);
        return;
    }
    for (int i = 0; i < 10000 && !stop_->load(); ++i)
        quarnix::platform_sleep(1);
}

void TestPause::at(const char* program, const char* step) {
    const char* wanted = std::getenv("QUARNIX_TEST_PAUSE_AT");
    if (!wanted || std::strcmp(wanted, step) != 0)
        return;
    std::fprintf(stderr, "%s: paused at %s\n", program, step);
    std::fflush(stderr);
    unsigned char buffer[256];
    // The bytes read are discarded; end of input or a failed read ends the loop.
    while (quarnix::platform_read(quarnix::platform_stdin(), buffer, sizeof buffer) > 0) {
    }
}
