/*
 * Keeps the help texts in a table, one row per command, and prints the row asked for. Text that
 * several commands share is held once and put between the row's own parts, so a row's head and
 * tail must read on from those blocks without a gap. Everything goes to standard output. The texts
 * are plain literals with no tie to the option parser, so a changed option has to be changed here
 * by hand as well.
 */
#include "command_help.h"

#include <cstdio>

namespace {

// What list, test, extract and cat take alike.
const char kSelection[] =
    "      --exclude PATTERN  leave out the entries PATTERN matches, at any depth\n"
    "                         (repeatable)\n"
    "  -T, --files-from FILE  the MEMBERs of FILE too, one a line (\"-\": standard\n"
    "                         input)\n"
    "      --no-recover       end at the first damage; by default the walk looks past\n"
    "                         it for the next entry\n";

// Printed for every row, whatever `selects` says, so no row lists these two options itself.
const char kEnd[] =
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n";

// Opens with an empty line because it follows straight on the last option. Rows that do not
// select, such as mount, go without it and so show no exit statuses.
const char kMembers[] =
    "\n"
    "A MEMBER is a path, which also selects everything below it, or a pattern with\n"
    "*, ? and [...]. Exit status: 0 all went well, 1 some entries failed or were\n"
    "not found, 2 the archive cannot be used or the command line is wrong.\n";

// The pointers go straight to fputs and printf, so none may be null: a part with nothing to say is
// "", as mount's tail is.
struct Help {
    const char* command;
    // Must end in a line end, since the next block starts right after it. A command with no
    // options of its own ends in an empty line instead, which sets the shared options apart from
    // the description.
    const char* head;  // usage, what it does, its own options
    // Decides two blocks at once: kSelection after the head and kMembers after kEnd.
    bool selects;      // takes kSelection
    const char* tail;  // options after the selection
    // Has no line end of its own; the printing adds that and the "Example: " before it.
    const char* example;
};

// Rows are filled by position, so they must follow the field order. Neighbouring literals join
// into one: a comma lost between tail and example would merge the two and leave `example` null.
const Help kHelps[] = {
    {"list",
     "Usage: pre list [OPTION]... ARCHIVE [MEMBER]...\n"
     "One line per entry: size, method, size in the archive, space saved, CRC-32\n"
     "and path, then the totals; or the paths alone, or a JSON array.\n"
     "\n"
     "  -1, --names            the paths alone, one a line, for scripts\n"
     "      --null             -1: end each path with a NUL byte, not a line end;\n"
     "                         -T: the lists' members end with NUL\n"
     "      --json             a JSON array of {path, method, size, compressed_size,\n"
     "                         crc, offset}\n",
     true,
     "  -q, --quiet            taken as the other commands take them: a listing\n"
     "  -v, --verbose          decodes nothing and has no progress line, so these\n"
     "  -j, --jobs N           change nothing\n",
     "pre list -1 game.pre 'maps/*'"},
    {"test",
     "Usage: pre test [OPTION]... ARCHIVE [MEMBER]...\n"
     "Decode the entries on all cores and check that each gives its size and\n"
     "matches its CRC-32; each bad entry is named.\n"
     "\n",
     true,
     "      --null             -T: the lists' members end with NUL\n"
     "  -j, --jobs N           threads that decode at once (default: one per\n"
     "                         processor)\n"
     "  -q, --quiet            no progress line\n"
     "  -v, --verbose          name each entry as it is tested\n",
     "pre test -v game.pre"},
    {"extract",
     "Usage: pre extract [OPTION]... ARCHIVE [MEMBER]...\n"
     "Extract the entries below DIR, never outside it.\n"
     "\n"
     "  -C, --directory DIR    extract below DIR (default: the working directory)\n"
     "  -k, --keep-old-files   leave files that exist as they are, and say so\n"
     "      --strip-components N  drop the first N directories of each path\n"
     "  -O, --to-stdout        write the members' bytes to standard output, as pre\n"
     "                         cat does, and make no file\n",
     true,
     "      --null             -T: the lists' members end with NUL\n"
     "  -j, --jobs N           threads that decode at once (default: one per\n"
     "                         processor)\n"
     "  -q, --quiet            no progress line\n"
     "  -v, --verbose          name each entry as it is extracted\n",
     "pre extract -C out game.pre maps"},
    {"cat",
     "Usage: pre cat [OPTION]... ARCHIVE MEMBER...\n"
     "Write the members' bytes to standard output, in archive order, and nothing\n"
     "else; a wrong CRC-32 is named once the bytes are out.\n"
     "\n",
     true,
     "      --null             -T: the lists' members end with NUL\n"
     "  -q, --quiet            taken as the other commands take them: cat has no\n"
     "  -v, --verbose          progress line and names nothing, so these change\n"
     "  -j, --jobs N           nothing\n",
     "pre cat game.pre docs/readme.txt | less"},
    {"mount",
     "Usage: pre mount [OPTION]... ARCHIVE... MOUNTPOINT\n"
     "The archives as one read-only file system (-o rw: writable), a later\n"
     "archive's entry over an earlier one's; end it with fusermount3 -u MOUNTPOINT.\n"
     "\n"
     "  -f, --foreground       stay in the foreground until unmounted\n"
     "  -o OPTIONS             rw, cache=SIZE, noindex and libfuse's options\n"
     "                         (kernel_cache, max_read=N, allow_other)\n"
     "      --no-recover       end the tree at the first damage\n"
     "  -q, --quiet            say nothing of entries left out\n"
     "  -v, --verbose          taken as the other commands take it; changes nothing\n"
     "  -j, --jobs N           threads that decode a large file read on (default:\n"
     "                         one per processor)\n",
     false, "", "pre mount game.pre /tmp/game"},
};

}  // namespace

// True once a help text was printed. For a name not in the table nothing is printed and false is
// returned, which leaves the message to the caller.
bool print_command_help(const std::string& command) {
    for (const Help& help : kHelps) {
        // Compares the characters, not the pointers, because `command` is a std::string. The match
        // is exact: "lis" does not find "list".
        if (command != help.command)
            continue;
        // The order makes one unbroken option list. For "cat" it is head, kSelection, tail, kEnd,
        // kMembers, example; for "mount" it is head, an empty tail, kEnd, example.
        std::fputs(help.head, stdout);
        if (help.selects)
            std::fputs(kSelection, stdout);
        std::fputs(help.tail, stdout);
        std::fputs(kEnd, stdout);
        if (help.selects)
            std::fputs(kMembers, stdout);
        // The example is an argument and not part of the format, so a percent sign in one would
        // print as it stands.
        std::printf("\nExample: %s\n", help.example);
        return true;
    }
    return false;
}
