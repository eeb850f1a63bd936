// Standard input, output and error as a person at a terminal sees them.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/platform.h"

namespace quarnix {

namespace {

// A signal handler takes no pointer of ours, so the settings to put back are kept here; they count
// only while termios_saved is 1.
struct termios saved_termios;
volatile sig_atomic_t termios_saved = 0;

// Puts echo and line input back before the default action ends the program; otherwise the shell
// would be left with a terminal that shows no typing.
void restore_terminal_and_reraise(int sig) {
    if (termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void platform_plain_line_ends() {}

bool platform_stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

bool platform_stdin_is_terminal() {
    return isatty(STDIN_FILENO) != 0;
}

bool platform_stdout_is_terminal() {
    return isatty(STDOUT_FILENO) != 0;
}

void platform_pause() {
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        // Set once tcgetattr has filled the settings and before the handlers exist, so no handler
        // restores from an empty struct.
        termios_saved = 1;
        const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
        for (int sig : signals)
            std::signal(sig, restore_terminal_and_reraise);
        struct termios raw = saved_termios;
        // Without ICANON one key arrives without Enter; ISIG stays untouched, so Ctrl-C still
        // raises its signal.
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

}  // namespace quarnix
