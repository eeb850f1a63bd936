#include "run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "archive.h"
#include "platform.h"

namespace {

// The largest archive the format can address: its offsets are 32-bit.
constexpr uint64_t kMaxArchiveLength = 0xFFFFFFFFu;

void process_archive(const char* path) {
    std::printf("PRE File: %s\n", path);
    FILE* file = platform_open_archive(path);
    if (!file) {
        std::printf("\tCould not open this file, check to make sure it exists!\n");
        return;
    }
    uint64_t length = 0;
    if (!platform_file_length(file, &length)) {
        std::fclose(file);
        std::printf("\tCould not read this file!\n");
        return;
    }
    if (length > kMaxArchiveLength) {
        std::fclose(file);
        std::printf("\tThis file is too large to load!\n");
        return;
    }
    unsigned char* image = nullptr;
    const LoadResult loaded = platform_load_image(file, length, &image);
    std::fclose(file);
    if (loaded == LoadResult::kNoMemory) {
        std::printf("\tThis file is too large to load!\n");
        return;
    }
    if (loaded == LoadResult::kShortRead) {
        std::printf("\tCould not read this file!\n");
        return;
    }
    walk_archive(image, static_cast<uint32_t>(length));
    platform_free_image(image, length);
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
    for (int index = 1; index < argc; ++index) {
        const char* arg = argv[index];
        if (arg[0] != '-') {
            process_archive(arg);
            continue;
        }
        if (arg[1] != 'o') {
            std::printf("Invalid program switch (%i): %s!\n", index, arg);
            return 1;
        }
        if (index + 1 >= argc) {
            std::printf("Missing output directory after switch (%i): %s!\n", index, arg);
            return 1;
        }
        ++index;
        if (!platform_chdir(argv[index])) {
            std::printf("Could not enter output directory %s!\n", argv[index]);
        }
    }
    platform_pause();
    return 0;
}
