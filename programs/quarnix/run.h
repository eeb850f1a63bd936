// The command line and the run.
#pragma once

// Runs the program over `argv[1, argc)` from left to right: `-o DIR` makes DIR
// the output root, any other argument beginning with "-" is an invalid switch
// that ends the run at once, and every other argument names an archive that is
// loaded whole, listed and extracted. Prints to standard output. Returns the
// exit status: 0, or 1 for an invalid switch or an `-o` without its operand
// (those two return without the final pause).
int run(int argc, char** argv);
