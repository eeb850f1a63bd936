// The build's other programs as the end-to-end suite runs them: the ones
// built here, or the Windows builds where the environment names them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox.h"

// The pre under test: QUARNIX_PRE_EXE when set (the Windows build), else the
// one built here.
std::string pre_program();

// The prepack under test: QUARNIX_PREPACK_EXE when set, else the one built here.
std::string prepack_program();

// Runs pre_program() with `args` in the sandbox's root.
RunResult pre(const Sandbox& box, const std::vector<std::string>& args,
              const RunLimits& limits = {});

// Runs prepack_program() with `args` in the sandbox's root.
RunResult prepack(const Sandbox& box, const std::vector<std::string>& args,
                  const RunLimits& limits = {});

// The CRC-32 of all of `data`, as an entry of it records it.
uint32_t crc_of(const std::string& data);
