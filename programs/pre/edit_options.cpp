// The options of add, delete and rename, and their help.
#include "edit_options.h"

#include <getopt.h>

#include <cstdio>

#include "numbers.h"
#include "options.h"

namespace {

// Turns the command line of an edit command into an EditArgs, or into an exit status when help is
// asked for or the line is wrong. One option table and one option string serve all three commands,
// so parse_edit_args lets getopt_long recognise an option first and then checks whether the
// command in hand accepts it. Accepted options go one at a time to take, which stores them; the
// words left over become the operands. The caller sets the command field before parsing, since it
// is read here and never filled in.
const char kAddUsage[] =
    "Usage: pre add [OPTION]... ARCHIVE PATH...\n"
    "Add the files and directories PATH... to ARCHIVE without packing it anew. A\n"
    "path the archive does not hold goes after its last entry, in place; one it\n"
    "holds (either separator) is replaced where it stands. Every other entry keeps\n"
    "its bytes and its place.\n"
    "\n"
    "  -C, --directory DIR    find the PATHs in DIR (default: the working directory)\n"
    "  -u, --update           replace only entries whose content differs (size,\n"
    "                         then CRC-32); nothing differs: the archive is not\n"
    "                         written\n"
    "  -n, --list-changes     say what would be added, replaced and kept; change\n"
    "                         nothing\n"
    "      --exclude PATTERN  leave out the paths PATTERN names (repeatable)\n"
    "  -T, --files-from FILE  the PATHs listed in FILE, one a line (\"-\": standard\n"
    "                         input)\n"
    "      --null             -T lists end each path with a NUL byte\n"
    "  -1 .. -9, --level N    compression level (default 6)\n"
    "  -0, --store            store every file without compression\n"
    "  -j, --jobs N           compress N blocks of 1 MiB at once\n"
    "  -v, --verbose          name each entry added or replaced on standard error,\n"
    "                         and each file not stored\n"
    "  -q, --quiet            no notes of what is not stored\n"
    "      --no-wait          fail at once where another change of ARCHIVE is under\n"
    "                         way (default: wait for it to end)\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "Paths are kept as given, as pre create keeps them. An archive holds regular\n"
    "files only: one line at the end counts the links, special files and empty\n"
    "directories left out; modes, owners and times are never kept. An ARCHIVE that\n"
    "does not exist is made; a file that is not a PRE archive is never changed.\n"
    "\n"
    "Example: pre add -u game.pre maps/level1.map\n";

// The options shown here and in the rename text match what the `known` test in parse_edit_args
// lets through; a change to one needs the other.
const char kDeleteUsage[] =
    "Usage: pre delete ARCHIVE MEMBER...\n"
    "Remove the entries the MEMBERs name (paths or patterns, as extract takes them)\n"
    "from ARCHIVE; every other entry keeps its bytes and its order. A MEMBER that\n"
    "names nothing is named, and the exit status is 1.\n"
    "\n"
    "  -v, --verbose  name each entry removed on standard error\n"
    "  -q, --quiet    taken as add takes it; delete has no notes to quiet\n"
    "      --no-wait  fail at once where another change of ARCHIVE is under way\n"
    "  -h, --help     show this help and exit\n"
    "\n"
    "Example: pre delete game.pre 'maps/*.bak'\n";

const char kRenameUsage[] =
    "Usage: pre rename [--force] ARCHIVE OLD NEW\n"
    "Give the entry OLD the path NEW: only its path changes, its data is copied as\n"
    "it is. A directory OLD gives every entry below it a path below NEW.\n"
    "\n"
    "      --force    replace an entry that stands at NEW\n"
    "  -v, --verbose  taken as add takes it; rename names nothing more\n"
    "  -q, --quiet    taken as add takes it; rename has no notes to quiet\n"
    "      --no-wait  fail at once where another change of ARCHIVE is under way\n"
    "  -h, --help     show this help and exit\n"
    "\n"
    "Example: pre rename game.pre maps/old.map maps/new.map\n";

// Starts above every char value, so an option with no short letter cannot be mistaken for one that
// has.
enum LongOnly { kLevel = 256, kExclude, kNull, kForce, kNoWait };

// With a null flag, getopt_long returns the last field, so --store arrives as '0', just like -0.
// Unique abbreviations are accepted, judged against the whole table: "rename --f" is ambiguous
// because files-from also begins that way. The all-zero row ends the table.
const struct option kLongOptions[] = {
    {"directory", required_argument, nullptr, 'C'},
    {"update", no_argument, nullptr, 'u'},
    {"list-changes", no_argument, nullptr, 'n'},
    {"exclude", required_argument, nullptr, kExclude},
    {"files-from", required_argument, nullptr, 'T'},
    {"null", no_argument, nullptr, kNull},
    {"level", required_argument, nullptr, kLevel},
    {"store", no_argument, nullptr, '0'},
    {"jobs", required_argument, nullptr, 'j'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"force", no_argument, nullptr, kForce},
    {"no-wait", no_argument, nullptr, kNoWait},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The options only add takes.
bool add_only(int c) {
    // An option added for add alone must be listed here too, or delete will accept it.
    return c == 'C' || c == 'u' || c == 'n' || c == kExclude || c == 'T' || c == kNull ||
           c == kLevel || c == 'j' || (c >= '0' && c <= '9');
}

// Takes one option `c` with its `arg`; -1 to go on, else the exit status.
int take(int c, const char* arg, EditArgs* a) {
    // Digits take no value, so each one in a cluster is an option and the last wins: -19 sets
    // level 1, then 9.
    if (c >= '0' && c <= '9') {
        a->level = c - '0';
    } else if (c == kLevel) {
        // Zero is outside this range; storing is asked for with -0 or --store.
        if (!parse_number(arg, 1, 9, &a->level))
            return usage_error("--level takes a number from 1 to 9, not " + std::string(arg));
    } else if (c == 'j') {
        // Zero cannot be asked for: it is the default that stands when -j is absent.
        if (!parse_number(arg, 1, 256, &a->jobs))
            return usage_error("--jobs takes a number from 1 to 256");
    } else if (c == 'C') {
        a->directory = arg;
    } else if (c == 'u') {
        a->update = true;
    } else if (c == 'n') {
        a->dry_run = true;
    } else if (c == kExclude) {
        a->excludes.push_back(arg);
    } else if (c == 'T') {
        // Only the name is kept here; the list is not read during parsing.
        a->lists.push_back(arg);
    } else if (c == kNull) {
        // One flag for the whole command line, so its place before or after a -T makes no
        // difference.
        a->nul = true;
    } else if (c == kForce) {
        a->force = true;
    } else if (c == kNoWait) {
        a->no_wait = true;
    } else if (c == 'v') {
        a->verbose = true;
    } else if (c == 'q') {
        a->quiet = true;
    }
    return -1;
}

}  // namespace

int print_edit_help(const std::string& command) {
    std::fputs(command == "add"      ? kAddUsage
               : command == "delete" ? kDeleteUsage
                                     : kRenameUsage,
               stdout);
    return 0;
}

int parse_edit_args(int argc, char** argv, EditArgs* a) {
    // Silences getopt_long's own messages; errors are reported through usage_error and
    // no_such_option instead.
    opterr = 0;
    // Scanning starts after argv[0], which holds the command word.
    optind = 1;
    for (;;) {
        // Taken before the call because getopt_long may move optind past the word it reads;
        // no_such_option gets this index to work from.
        const int previous = optind;
        int long_index = -1;
        // The leading ':' makes a missing value come back as ':' rather than '?', which keeps it
        // apart from an unknown option. long_index stays -1 for a short option.
        const int c = getopt_long(argc, argv, ":C:unT:0123456789j:vqh", kLongOptions, &long_index);
        if (c == -1)
            break;
        // Comes before the check by command, so help works for all of them; options after it are
        // not looked at.
        if (c == 'h')
            return print_edit_help(a->command);
        if (c == ':')
            return usage_error(std::string("option needs a value: ") + argv[optind - 1]);
        // add takes everything but --force, rename only the four named, and delete what is left:
        // --no-wait, -v and -q. So "delete -u" is refused although getopt_long knows -u.
        const bool known = c != '?' && (a->command == "add" ? c != kForce
                                        : a->command == "rename"
                                            ? c == kForce || c == kNoWait || c == 'v' || c == 'q'
                                            : !add_only(c) && c != kForce);
        if (!known)
            return no_such_option(a->command, c, long_index, kLongOptions, argv, previous);
        const int taken = take(c, optarg, a);
        if (taken >= 0)
            return taken;
    }
    // Whatever getopt_long did not consume starts at optind, including words that follow "--".
    // Their number is not checked here.
    for (int i = optind; i < argc; ++i)
        a->operands.push_back(argv[i]);
    return -1;
}
