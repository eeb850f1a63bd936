// pre's command line: the options every command but create takes, parsed
// once, and the usage texts.
#pragma once

#include <getopt.h>

#include <string>
#include <vector>

struct Options {
    std::string command;
    bool json = false;
    bool names = false;      // list -1: the paths alone
    bool to_stdout = false;  // extract -O: the bytes to standard output, as cat
    bool foreground = false;
    std::string mount_options;
    bool keep = false;
    bool recover = true;  // past damage; --no-recover ends at the first
    bool quiet = false;
    bool verbose = false;
    int jobs = 0;
    int strip = 0;
    std::string directory;
    std::vector<std::string> excludes;    // --exclude, in order
    std::vector<std::string> files_from;  // -T: files of MEMBERs, one a line
    bool null = false;                    // -T files end members with NUL
    std::vector<std::string> operands;
};

// Writes pre's help to standard output.
void print_help();

// Writes the help of `command` (any of pre's commands) to standard output
// and returns 0; for a word that is no command, what usage_error() returns.
int print_help_of(const std::string& command);

// Writes "pre: MESSAGE" and the hint to try --help to standard error;
// returns 2, the status of a wrong command line.
int usage_error(const std::string& message);

// The usage_error() for an option that `command` does not take. `c` is what
// getopt_long returned ('?' for an option it does not know at all) and
// `long_index` the index it set in `options` (-1 for a letter): a known
// option is named as typed, "-k" or "--json"; an unknown one by its letter,
// else by the word argv[optind - 1] or, where getopt did not move on,
// argv[previous].
int no_such_option(const std::string& command, int c, int long_index, const struct option* options,
                   char** argv, int previous);

// Parses argv[1..argc-1] (argv[0] the command) into `*o`, taking only the
// options that `o->command` takes. Returns -1 to go on, else the exit status
// (0 after --help or --version, 2 after a message).
int parse_options(int argc, char** argv, Options* o);
