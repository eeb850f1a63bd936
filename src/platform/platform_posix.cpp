#include "platform.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Entry paths carry "\\"; POSIX directory services want "/".
std::string native_path(const char* entry_path) {
    std::string path(entry_path);
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

struct termios saved_termios;
volatile sig_atomic_t termios_saved = 0;

void restore_terminal_and_reraise(int sig) {
    if (termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

// There is no drive C:; the directory the program was started from stands in
// for it, as it does on Windows when C:\ cannot be entered.
void platform_enter_start_root() {}

bool platform_chdir(const char* path) {
    return chdir(path) == 0;
}

bool platform_chdir_entry(const char* entry_path) {
    return chdir(native_path(entry_path).c_str()) == 0;
}

bool platform_mkdir_entry(const char* entry_path) {
    return mkdir(native_path(entry_path).c_str(), 0777) == 0;
}

FILE* platform_create_entry_file(const char* entry_path) {
    FILE* file = std::fopen(native_path(entry_path).c_str(), "wb");
    // Each entry is written in one call; a stream buffer would only add a copy.
    if (file)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

char* platform_getcwd() {
    return getcwd(nullptr, 0);
}

FILE* platform_open_archive(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return nullptr;
    // Linux opens a directory for reading; Windows does not, and neither do we.
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

bool platform_file_length(FILE* file, uint64_t* length) {
    if (fseeko(file, 0, SEEK_END) != 0)
        return false;
    off_t end = ftello(file);
    if (end < 0)
        return false;
    if (fseeko(file, 0, SEEK_SET) != 0)
        return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

namespace {

// Large images are mapped rather than read. A private, writable mapping with
// its pages populated gets a private copy of every page at once (the kernel
// breaks copy-on-write while populating), so the image costs one copy and no
// page faults, and later changes to the file cannot reach it.
constexpr uint64_t kMapThreshold = uint64_t{4} << 20;

}  // namespace

LoadResult platform_load_image(FILE* file, uint64_t length, unsigned char** image) {
    *image = nullptr;
    unsigned char* block = nullptr;
    if (length < kMapThreshold) {
        block = static_cast<unsigned char*>(std::malloc(length ? length : 1));
    } else {
        const int prot = PROT_READ | PROT_WRITE;
        void* mapped = mmap(nullptr, length, prot, MAP_PRIVATE | MAP_POPULATE, fileno(file), 0);
        if (mapped != MAP_FAILED) {
            // Populating stops quietly at the end of a file that shrank
            // meanwhile; such an image must not be walked.
            struct stat st;
            if (fstat(fileno(file), &st) != 0 || static_cast<uint64_t>(st.st_size) < length) {
                munmap(mapped, length);
                return LoadResult::kShortRead;
            }
            *image = static_cast<unsigned char*>(mapped);
            return LoadResult::kLoaded;
        }
        // Not mappable: an anonymous block, its pages populated, and one read.
        mapped = mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (mapped != MAP_FAILED)
            block = static_cast<unsigned char*>(mapped);
    }
    if (!block)
        return LoadResult::kNoMemory;
    if (std::fread(block, 1, length, file) != length) {
        platform_free_image(block, length);
        return LoadResult::kShortRead;
    }
    *image = block;
    return LoadResult::kLoaded;
}

void platform_free_image(unsigned char* image, uint64_t length) {
    if (length < kMapThreshold) {
        std::free(image);
    } else {
        munmap(image, length);
    }
}

void platform_pause() {
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        termios_saved = 1;
        const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
        for (int sig : signals)
            std::signal(sig, restore_terminal_and_reraise);
        struct termios raw = saved_termios;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
            char key;
            while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
            }
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        termios_saved = 0;
        for (int sig : signals)
            std::signal(sig, SIG_DFL);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}
