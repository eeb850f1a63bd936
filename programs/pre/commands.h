// pre's commands, one file each: each takes the parsed command line and
// returns the exit status (0 all went well, 1 some entries failed, 2 the
// archive cannot be used or the command line is wrong).
#pragma once

#include "options.h"

// pre list [--json] ARCHIVE [MEMBER]...
int run_list(const Options& o);
// pre test ARCHIVE [MEMBER]...
int run_test(const Options& o);
// pre extract [-C DIR] [-k] [--strip-components N] ARCHIVE [MEMBER]...
int run_extract(const Options& o);
// pre cat ARCHIVE MEMBER...
int run_cat(const Options& o);
// pre mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT (where libfuse 3 is)
int run_mount(const Options& o);

// The edit commands take their own command lines: argv[0] is the command.
// pre add [-C DIR] [-u] [-n] [OPTION]... ARCHIVE PATH...
int run_add(int argc, char** argv);
// pre delete ARCHIVE MEMBER...
int run_delete(int argc, char** argv);
// pre rename [--force] ARCHIVE OLD NEW
int run_rename(int argc, char** argv);
