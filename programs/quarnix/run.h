// The command line and the run.
#pragma once

// Runs the program over `argv[1, argc)` from left to right: `-o DIR` makes DIR
// the output root, any other argument beginning with "-" is an invalid switch
// that ends the run at once, and every other argument names an archive that is
// listed and extracted. Prints to standard output. Returns the exit status:
// 0 when everything was listed and written; 2 when an archive could not be
// opened or read or was damaged, an entry was refused or could not be made,
// written or decoded, an -o could not be entered, or the listing could not
// be written; 1 for an invalid switch or an `-o` without its operand (those
// two return at once, without the final pause).
int run(int argc, char** argv);
