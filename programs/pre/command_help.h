// The help of each reading command: its own options and an example.
#pragma once

#include <string>

// Writes the help of `command` (list, test, extract, cat or mount) to
// standard output; returns false, writing nothing, for any other word.
bool print_command_help(const std::string& command);
