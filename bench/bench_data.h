// Inputs for the benchmarks, gathered from this machine.
#pragma once

#include <string>

// Up to `limit` bytes of real text: the C and C++ headers of this machine.
std::string real_text(size_t limit);
// Up to `limit` bytes of real binaries: the programs in /usr/bin.
std::string real_binaries(size_t limit);
// `size` bytes that no LZSS stream can shorten.
std::string incompressible(size_t size);
