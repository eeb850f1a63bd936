// What a command names: the archive, its MEMBERs and the output root, each
// refused at once, in one line with the reason, when it cannot be used.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "quarnix/archive.h"

// Opens the archive `name` ("-": standard input, read once, front to back;
// never a terminal) and makes sure it is a PRE archive (Archive::probe), so
// that nothing is written for a file of another kind. Null after a message
// naming `name` and the reason. With `searched` (a walk past damage will
// follow) only the open is checked: such a walk tells a file of another
// kind once it has looked through it, and a damaged archive is not refused
// by its header.
std::unique_ptr<quarnix::Archive> open_archive(const std::string& name, bool searched = false);

// The MEMBERs that `o` gives: its operands from `first` on, then the lines
// of its -T files in order. False after a message naming a file that cannot
// be read (or a command line that reads standard input twice).
bool command_members(const Options& o, size_t first, std::vector<std::string>* members);

// True when entries can be made below the directory `root`; else false after
// a message naming it and the reason.
bool usable_root(const std::string& root);
