// pre: the command for people and scripts — list, test, extract, cat and
// create PRE archives, in the manner of tar and zstd. Each command has a
// file of its own (cmd_*.cpp); this one finds it.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "members.h"
#include "options.h"
#include "pack_command.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"
#include "report.h"
#include "tar_hints.h"

namespace {

struct Command {
    const char* name;
    int (*run)(const Options&);
    bool progress;  // a progress line on a terminal during long runs
};

const Command kCommands[] = {
    {"list", run_list, false},      {"test", run_test, true},
    {"extract", run_extract, true}, {"cat", run_cat, false},
#ifdef QUARNIX_HAVE_MOUNT
    {"mount", run_mount, false},
#endif
};

// The commands that read their own command line.
struct EditCommand {
    const char* name;
    int (*run)(int argc, char** argv);
};

const EditCommand kEditCommands[] = {
    {"add", run_add},
    {"delete", run_delete},
    {"rename", run_rename},
};

// pre create's --exclude and -T, as extract takes them.
bool excluded(const std::vector<std::string>& patterns, const std::string& path) {
    return !Members({}, patterns).match(path);
}

const PathHooks kCreateHooks = {excluded, read_member_list, tar_hint};

int pre_main(int argc, char** argv) {
    if (argc < 2)
        return usage_error("needs a COMMAND");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        print_help();
        return 0;
    }
    if (command == "help")
        return argc > 2 ? print_help_of(argv[2]) : (print_help(), 0);
    if (command == "-V" || command == "--version") {
        std::printf("pre %s\n", QUARNIX_VERSION);
        return 0;
    }
    if (command == "create")
        return pack_command(argc - 1, argv + 1, "pre", "pre create", &kCreateHooks);
    for (const EditCommand& c : kEditCommands) {
        if (command == c.name)
            return c.run(argc - 1, argv + 1);
    }
#ifndef QUARNIX_HAVE_MOUNT
    if (command == "mount")
        return usage_error("mount is a Linux command with libfuse 3, left out of this build");
#endif
    for (const Command& c : kCommands) {
        if (command != c.name)
            continue;
        Options o;
        o.command = command;
        const int parsed = parse_options(argc - 1, argv + 1, &o);
        if (parsed >= 0)
            return parsed;
        Progress shown_progress(c.progress && !o.quiet && !o.verbose);
        progress = &shown_progress;
        const int status = c.run(o);
        progress = nullptr;
        return status;
    }
    return usage_error("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    quarnix::platform_plain_line_ends();
    try {
        return pre_main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pre: not enough memory\n");
        return 2;
    }
}
