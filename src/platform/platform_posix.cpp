#include "platform.h"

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
    return std::fopen(native_path(entry_path).c_str(), "wb");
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
