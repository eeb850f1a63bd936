#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>

#include "platform.h"

// The start-up expands wildcards in the arguments before main sees them, as
// the system's own console programs do.
extern "C" {
int _dowildcard = -1;
}

void platform_enter_start_root() {
    // The listing's texts are written byte for byte, "\n" as it stands.
    _setmode(_fileno(stdout), _O_BINARY);
    _chdir("C:\\");
}

bool platform_chdir(const char* path) {
    return _chdir(path) == 0;
}

bool platform_chdir_entry(const char* entry_path) {
    return _chdir(entry_path) == 0;
}

bool platform_mkdir_entry(const char* entry_path) {
    return _mkdir(entry_path) == 0;
}

FILE* platform_create_entry_file(const char* entry_path) {
    FILE* file = std::fopen(entry_path, "wb");
    // Each entry is written in one call; a stream buffer would only add a copy.
    if (file)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

char* platform_getcwd() {
    return _getcwd(nullptr, 0);
}

FILE* platform_open_archive(const char* path) {
    return std::fopen(path, "rb");
}

bool platform_file_length(FILE* file, uint64_t* length) {
    if (_fseeki64(file, 0, SEEK_END) != 0)
        return false;
    const __int64 end = _ftelli64(file);
    if (end < 0)
        return false;
    if (_fseeki64(file, 0, SEEK_SET) != 0)
        return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

LoadResult platform_load_image(FILE* file, uint64_t length, unsigned char** image) {
    *image = nullptr;
    // A 32-bit process cannot hold every length the format allows.
    if (length > SIZE_MAX - 1)
        return LoadResult::kNoMemory;
    unsigned char* block = static_cast<unsigned char*>(std::malloc(length ? length : 1));
    if (!block)
        return LoadResult::kNoMemory;
    if (std::fread(block, 1, static_cast<size_t>(length), file) != length) {
        std::free(block);
        return LoadResult::kShortRead;
    }
    *image = block;
    return LoadResult::kLoaded;
}

void platform_free_image(unsigned char* image, uint64_t) {
    std::free(image);
}

void platform_pause() {
    std::fflush(stdout);
    std::system("PAUSE");
}
