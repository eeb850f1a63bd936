// Packing a directory tree into a PRE archive: the command behind prepack
// and pre create, one implementation for both.
#pragma once

// Runs the pack command over `argv[1, argc)` (options, ARCHIVE, DIR; ARCHIVE
// "-" is standard output). `name` begins each message ("prepack"), `command`
// is how the user calls it ("pre create"). Prints messages on standard
// error, the help and version on standard output. Returns the exit status: 0
// written whole, 1 not written (or written without names the unpacker could
// not hold), 2 a wrong command line.
int pack_command(int argc, char** argv, const char* name, const char* command);
