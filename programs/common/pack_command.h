// Packing a directory tree into a PRE archive: the command behind prepack
// and pre create, one implementation for both.
#pragma once

#include <string>
#include <vector>

// Runs the pack command over `argv[1, argc)` (options, ARCHIVE, DIR; ARCHIVE
// "-" is standard output). `name` begins each message ("prepack"), `command`
// is how the user calls it ("pre create"). Prints messages on standard
// error, the help and version on standard output. Returns the exit status: 0
// written whole, 1 not written (or written without names the unpacker could
// not hold), 2 a wrong command line.
//
// With `hooks` (pre create), the operands are ARCHIVE PATH..., each stored
// under its path as given, and -C DIR, --exclude PATTERN, -T FILE and --null
// are taken too, the patterns and the lists as the caller's own commands take
// them; --force has no -f there.
struct PathHooks {
    // True when the patterns leave out the archive path.
    bool (*excluded)(const std::vector<std::string>& patterns, const std::string& archive_path);
    // Appends the paths listed in `file` ("-": standard input), one a line
    // or ended by NUL bytes with `nul`; false when it cannot be read.
    bool (*read_list)(const std::string& file, bool nul, std::vector<std::string>* paths);
    // What to type instead of the option `option`, as typed, that the
    // command does not take; empty when there is nothing to say.
    std::string (*hint)(const std::string& option, const std::string& command);
};
int pack_command(int argc, char** argv, const char* name, const char* command,
                 const PathHooks* hooks = nullptr);

// Writes the help of the pack command to standard output: pre create's
// (ARCHIVE PATH...) with `paths`, else prepack's (ARCHIVE DIR), as
// pack_command names them.
void print_pack_help(const char* name, const char* command, bool paths);
