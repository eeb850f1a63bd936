/*
 * Each call looks up the program's path afresh, an environment variable winning over the path
 * compiled in, and hands it to the sandbox's run_tool.
 */
#include "programs.h"

#include <cstdlib>

#include "quarnix/crc32.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so the fallback is used.
    return v && *v ? v : fallback;
}

}  // namespace

std::string pre_program() {
    return env_or("QUARNIX_PRE_EXE", PRE_BIN);
}

std::string prepack_program() {
    return env_or("QUARNIX_PREPACK_EXE", PREPACK_BIN);
}

RunResult pre(const Sandbox& box, const std::vector<std::string>& args, const RunLimits& limits) {
    return box.run_tool(pre_program(), args, limits);
}

RunResult prepack(const Sandbox& box, const std::vector<std::string>& args,
                  const RunLimits& limits) {
    return box.run_tool(prepack_program(), args, limits);
}

uint32_t crc_of(const std::string& data) {
    return quarnix::crc32_update(0, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size());
}
