/*
 * Runs the command line from left to right, so a switch affects only the archives named after it.
 * An archive is opened, measured and walked before the next argument is looked at, and a failure
 * to open or measure one is printed without ending the run.
 */
#include "run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "archive.h"
#include "platform.h"

namespace {

// The largest archive the format can address: its offsets are 32-bit.
constexpr uint64_t kMaxArchiveLength = 0xFFFFFFFFu;

void process_archive(const char* path, int jobs) {
    std::printf("PRE File: %s\n", path);
    PlatformFile* file = platform_open_archive(path);
    if (!file) {
        std::printf("\tCould not open this file, check to make sure it exists!\n");
        return;
    }
    uint64_t length = 0;
    if (!platform_file_length(file, &length)) {
        std::printf("\tCould not read this file!\n");
    } else if (length > kMaxArchiveLength) {
        // A length of exactly 0xFFFFFFFF still passes; one byte more is refused.
        std::printf("\tThis file is too large to load!\n");
    } else {
        // The file stays open for the walk, which reads it front to back.
        FileSource source(file, length);
        walk_archive(source, jobs);
    }
    // The source only borrows the handle, so it is closed here for all three outcomes, after the
    // walk has returned.
    platform_close(file);
}

}  // namespace

int run(int argc, char** argv) {
    platform_enter_start_root();
    std::printf("Quarnix v1.0\n");
    if (argc <= 1) {
        std::printf("Not enough arguments given!\n\n");
        std::printf("To use this program properly, call it followed by a list of\n");
        std::printf("files to be processed. To get help, call it with the -h switch\n");
        platform_pause();
        return 0;
    }
    std::printf("Working...\n");
    const int jobs = extraction_jobs();
    for (int index = 1; index < argc; ++index) {
        const char* arg = argv[index];
        if (arg[0] != '-') {
            process_archive(arg, jobs);
            continue;
        }
        // Only the second character is tested, so "-out" counts as -o too.
        if (arg[1] != 'o') {
            std::printf("Invalid program switch (%i): %s!\n", index, arg);
            // Archives named earlier are already extracted by now.
            return 1;
        }
        if (index + 1 >= argc) {
            std::printf("Missing output directory after switch (%i): %s!\n", index, arg);
            return 1;
        }
        // Steps onto the operand, so that the loop does not take it for an archive.
        ++index;
        if (!platform_chdir(argv[index])) {
            std::printf("Could not enter output directory %s!\n", argv[index]);
        }
    }
    platform_pause();
    return 0;
}
