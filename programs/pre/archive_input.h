// Opening the archive a command names.
#pragma once

#include <memory>
#include <string>

#include "quarnix/archive.h"

// Opens the archive `name` ("-": standard input, read once, front to back).
// Null after a message naming `name` and the reason.
std::unique_ptr<quarnix::Archive> open_archive(const std::string& name);
