// The address space of a test program: bounded from its start, so that a
// fault that asks for gigabytes fails the test it is in, at once and with
// the size it asked for, instead of taking the machine. Not under the
// sanitizers, whose shadow regions need far more address space than that.
#pragma once

#include <cstdint>
#include <optional>

// The soft limit the test program runs under; none under the sanitizers or
// where the limit could not be set.
std::optional<uint64_t> test_address_space();

// Gives a forked child, before it starts another program, the address space
// the test program was started with. Safe between fork() and exec().
void restore_started_address_space();
