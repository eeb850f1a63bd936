// A pause point for the tests of stops: a program that a test stops by a
// signal waits for it at a known point, so that what the stop leaves is
// certain.
#pragma once

#include <atomic>
#include <cstdint>

class TestPause {
  public:
    // Reads QUARNIX_TEST_PAUSE_AFTER (a whole number N above 0); without
    // it the pause does nothing. `program` begins its line. `stop`, for a
    // caller that catches its stops itself (the Python module): the flag
    // its stop sets; null for a stop that platform_catch_stops catches.
    explicit TestPause(const char* program, const std::atomic<bool>* stop = nullptr);

    // Counts one entry done. At the N-th, writes "PROGRAM: paused after N
    // entries" on standard error and waits until a stop is caught
    // (platform_catch_stops) or `*stop` is set, at most 10 s.
    void entry_done();

    // Reads QUARNIX_TEST_PAUSE_AT (a step's name). Where it names `step`,
    // writes "PROGRAM: paused at STEP" on standard error and waits until
    // standard input ends, so that a test decides when the program goes on
    // (and what it holds, such as an archive's lock, is held until then).
    static void at(const char* program, const char* step);

  private:
    const char* program_;
    const std::atomic<bool>* stop_;
    uint64_t after_ = 0;
    uint64_t done_ = 0;
};
