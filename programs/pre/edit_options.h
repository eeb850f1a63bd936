// The command lines of pre's edit commands: add, delete and rename.
#pragma once

#include <string>
#include <vector>

struct EditArgs {
    std::string command;
    std::string directory;  // -C: where add finds its PATHs
    bool update = false;    // -u: replace only what differs
    bool dry_run = false;   // -n: say what would change, change nothing
    bool force = false;     // rename over an entry that stands at NEW
    int level = 6;          // 0: store
    int jobs = 0;           // 0: one per processor
    bool verbose = false;
    bool quiet = false;
    bool no_wait = false;  // fail at once where another change holds the archive
    std::vector<std::string> excludes;
    std::vector<std::string> lists;  // -T files
    bool nul = false;
    std::vector<std::string> operands;
};

// Parses argv[1..argc-1] (argv[0] the command: add, delete or rename) into
// `*args`, taking only the options that command takes. Returns -1 to go on,
// else the exit status (0 after --help, 2 after a message).
int parse_edit_args(int argc, char** argv, EditArgs* args);

// Writes the help of the edit command `command` (add, delete or rename) to
// standard output; returns 0.
int print_edit_help(const std::string& command);
