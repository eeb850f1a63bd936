// The names of temporary files, the same on every platform: kTempPrefix,
// the number of the process that makes the file, "-", a count.
#pragma once

#include <string>

#include "platform/platform.h"

namespace quarnix {

// Writes to `name` the name of the `n`-th temporary file of process `pid`.
void make_temp_name(char name[kTempNameSize], unsigned pid, unsigned n);

// Sets `*pid` to the number of the process that made the temporary file
// `name`, as make_temp_name writes it. False when `name` is no such name.
bool temp_name_maker(const std::string& name, unsigned long* pid);

}  // namespace quarnix
