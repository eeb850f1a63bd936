// pre's command line: which options each command takes, and the help.
#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "command_help.h"
#include "edit_options.h"
#include "numbers.h"
#include "output_format.h"
#include "pack_command.h"
#include "quarnix/quarnix.h"
#include "tar_hints.h"

namespace {

// "SEP" stands once in this text and is replaced by print_help(), so the same three capitals must
// not appear before it.
const char kUsage[] =
    "Usage: pre COMMAND [OPTION]... ARCHIVE [MEMBER]...\n"
    "List, test, extract, create and edit PRE archives. ARCHIVE \"-\" is standard\n"
    "input (standard output for create), read once, front to back; never a\n"
    "terminal.\n"
    "\n"
    "Commands:\n"
    "  list [-1] [--json] ARCHIVE [MEMBER]...\n"
    "                               one line per entry: size, method, packed size,\n"
    "                               space saved, CRC-32, path; then the totals\n"
    "  test ARCHIVE [MEMBER]...     decode the entries, check sizes and CRC-32\n"
    "  extract [-C DIR] [-k] [--strip-components N] [-O] ARCHIVE [MEMBER]...\n"
    "                               extract the entries below DIR\n"
    "  cat ARCHIVE MEMBER...        write the members' bytes to standard output\n"
    "  create [OPTION]... ARCHIVE PATH...\n"
    "                               pack the PATHs, each kept as given, as tar keeps\n"
    "                               it (-C DIR . packs what is below DIR)\n"
    "  add [-C DIR] [-u] [-n] ARCHIVE PATH...\n"
    "                               add or replace entries in place (pre add --help)\n"
    "  delete ARCHIVE MEMBER...     remove entries; every other one is kept as it is\n"
    "  rename [--force] ARCHIVE OLD NEW\n"
    "                               give the entry OLD the path NEW\n"
#ifdef QUARNIX_HAVE_MOUNT
    "  mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT\n"
    "                               the archives as one read-only file system, a\n"
    "                               later archive's entry over an earlier one's;\n"
    "                               end it with fusermount3 -u MOUNTPOINT\n"
#else
    "  (mount: a Linux command with libfuse 3, left out of this build)\n"
#endif
    "  help COMMAND                 that command's options and an example (also\n"
    "                               pre COMMAND --help)\n"
    "\n"
    "Options:\n"
    "  -C, --directory DIR          extract below DIR (default: the working directory)\n"
    "  -k, --keep-old-files         leave files that exist as they are, and say so\n"
    "  -O, --to-stdout              extract: the bytes to standard output, as cat\n"
    "      --strip-components N     drop the first N directories of each path\n"
    "      --exclude PATTERN        leave out the entries PATTERN matches (repeatable)\n"
    "  -T, --files-from FILE        the MEMBERs of FILE too, one a line (\"-\": standard\n"
    "                               input)\n"
    "      --null                   -T: members end with a NUL byte, not a line end;\n"
    "                               list -1: each path ends with one\n"
    "  -1, --names                  list the paths alone, one a line\n"
    "      --json                   list as a JSON array\n"
    "      --no-recover             end at the first damage; by default list, test,\n"
    "                               extract, cat and mount look past it for the next\n"
    "                               entry\n"
    "  -f, --foreground             mount: stay in the foreground until unmounted\n"
    "  -o OPTIONS                   mount: rw, cache=SIZE, noindex and libfuse's\n"
    "                               options (kernel_cache, max_read=N, allow_other)\n"
    "  -j, --jobs N                 threads that decode at once (default: one per\n"
    "                               processor)\n"
    "  -q, --quiet                  no progress line\n"
    "  -v, --verbose                name each entry as it is extracted or tested\n"
    "  -h, --help                   show this help and exit\n"
    "  -V, --version                show the version and exit\n"
    "\n"
    "A MEMBER is a path, which also selects everything below it, or a pattern with\n"
    "*, ? and [...]; either separator, \"/\" or \"\\\", matches both. --exclude\n"
    "patterns match at any depth (\"*.o\", \"cache\"). Paths are shown with \"SEP\".\n"
    "Exit status: 0 all went well, 1 some entries failed, were refused or were not\n"
    "found, 2 the archive cannot be used or the command line is wrong.\n";

// Values start at 256, above every character code, so an option without a letter cannot be taken
// for one that has a letter.
enum LongOnly { kJson = 256, kStrip, kExclude, kNull, kNoRecover, kNames };

// One table serves all commands; parse_options() decides which command takes what. A long option
// with a letter returns that letter, so both spellings reach the same branch. The null flag
// pointers make getopt_long return the value itself, and the entry of zeros ends the table.
const struct option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"names", no_argument, nullptr, kNames},
    {"to-stdout", no_argument, nullptr, 'O'},
    {"foreground", no_argument, nullptr, 'f'},
    {"strip-components", required_argument, nullptr, kStrip},
    {"directory", required_argument, nullptr, 'C'},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"exclude", required_argument, nullptr, kExclude},
    {"files-from", required_argument, nullptr, 'T'},
    {"null", no_argument, nullptr, kNull},
    {"no-recover", no_argument, nullptr, kNoRecover},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// The help texts live in three places: create has its own, the editing commands share one, and
// print_command_help() has the rest. Its false return is what marks a word as no command, which
// gives status 2.
int print_help_of(const std::string& command) {
    if (command == "create") {
        print_pack_help("pre", "pre create", true);
        return 0;
    }
    if (command == "add" || command == "delete" || command == "rename")
        return print_edit_help(command);
    if (!print_command_help(command))
        return usage_error("unknown command '" + command + "'");
    return 0;
}

void print_help() {
    std::string usage = kUsage;
    // Puts one character in place of the three letters. The find() must succeed, since replace()
    // throws when given npos.
    usage.replace(usage.find("SEP"), 3, 1, kShownSeparator);
    std::fputs(usage.c_str(), stdout);
}

// Returning the status lets a caller report and leave in one statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "pre: %s\nTry 'pre --help' for more information.\n", message.c_str());
    return 2;
}

// Settles how to name the refused option, then adds what tar_hint() has to say about it. For "list
// -k", `c` is 'k' and `long_index` is -1, so the message names "-k"; for "list --keep-old-files"
// `c` is the same but the index leads to the long name.
int no_such_option(const std::string& command, int c, int long_index, const struct option* options,
                   char** argv, int previous) {
    std::string name;
    // The name comes from the table, so an abbreviated long option is shown in full.
    if (c != '?' && long_index >= 0) {
        name = std::string("--") + options[long_index].name;
    } else {
        // getopt sets optopt only for a letter it does not know.
        const int letter = c == '?' ? optopt : c;
        // getopt moves optind only when it is done with a word. Inside a cluster of letters it
        // stays put, and the word in question is then still the one at `previous`.
        const int at = optind > previous ? optind - 1 : previous;
        name = letter > 0 && letter < 256 ? std::string("-") + static_cast<char>(letter)
                                          : std::string(argv[at]);
    }
    // An empty hint adds nothing, not even the colon.
    const std::string hint = tar_hint(name, command);
    return usage_error(command + " takes no option " + name + (hint.empty() ? "" : ": " + hint));
}

// Each branch below tests the command along with the option, so an option known to getopt but
// foreign to the command falls through to no_such_option(). A new option therefore needs its table
// entry or letter and a branch naming its commands.
int parse_options(int argc, char** argv, Options* o) {
    const std::string& command = o->command;
    // getopt's own messages are turned off, since usage_error() writes them in pre's form.
    // Scanning starts at 1 because argv[0] is the command.
    opterr = 0;
    optind = 1;
    for (;;) {
        const int previous = optind;
        // getopt_long sets the index only for a long option; without this reset in every round, a
        // letter after a long option would be reported under the long one's name.
        int long_index = -1;
        // The leading colon makes getopt return ':' for a missing value, which keeps that case
        // apart from the '?' of an unknown option.
        const int c = getopt_long(argc, argv, ":C:kj:qvhVfo:T:1O", kLongOptions, &long_index);
        if (c == -1)
            break;
        // Help and version act as soon as they are met: options before them have been checked,
        // those after them are not looked at.
        if (c == 'h') {
            return print_help_of(command);
        } else if (c == 'V') {
            std::printf("pre %s\n", QUARNIX_VERSION);
            return 0;
        } else if (c == 'f' && command == "mount") {
            o->foreground = true;
        } else if (c == 'o' && command == "mount") {
            // Repeated -o options add up, joined by commas: "-o rw -o noindex" gives "rw,noindex".
            o->mount_options += (o->mount_options.empty() ? "" : ",") + std::string(optarg);
        } else if (c == kJson && command == "list") {
            o->json = true;
        } else if ((c == '1' || c == kNames) && command == "list") {
            o->names = true;
        } else if (c == 'O' && command == "extract") {
            o->to_stdout = true;
        } else if (c == 'C' && command == "extract") {
            // A later -C replaces an earlier one; the two are not combined.
            o->directory = optarg;
        } else if (c == 'k' && command == "extract") {
            o->keep = true;
        } else if (c == kStrip && command == "extract") {
            // The upper limit is 1 << 20, which is 1048576.
            if (!parse_number(optarg, 0, 1 << 20, &o->strip))
                return usage_error("--strip-components takes a whole number, not " +
                                   std::string(optarg));
        } else if (c == kNoRecover) {
            // This one, like -j, -q and -v, is taken whatever the command.
            o->recover = false;
        } else if (c == kExclude && command != "mount") {
            o->excludes.push_back(optarg);
        } else if (c == 'T' && command != "mount") {
            o->files_from.push_back(optarg);
        } else if (c == kNull && command != "mount") {
            o->null = true;
        } else if (c == 'j') {
            // An explicit 0 is refused, so a `jobs` of 0 still tells that the option was not
            // given.
            if (!parse_number(optarg, 1, 256, &o->jobs))
                return usage_error("--jobs takes a number from 1 to 256");
        } else if (c == 'q') {
            o->quiet = true;
        } else if (c == 'v') {
            o->verbose = true;
        } else if (c == ':') {
            // The option without its value was the last word, and getopt has already stepped past
            // it, hence optind - 1.
            return usage_error(std::string("option needs a value: ") + argv[optind - 1]);
        } else {
            // Reached both for '?' and for a known option that this command does not take.
            return no_such_option(command, c, long_index, kLongOptions, argv, previous);
        }
    }
    // What is left from optind on are operands, kept in their order. GNU getopt_long has by then
    // moved them behind the options, unless it was told to stop at the first operand.
    for (int i = optind; i < argc; ++i)
        o->operands.push_back(argv[i]);
    // Negative, so that it cannot be mistaken for an exit status.
    return -1;
}
