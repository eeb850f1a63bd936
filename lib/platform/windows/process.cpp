// The process and what it may take: its working directory, processors,
// handles and address space, the time, the system's last error.
#include <direct.h>
#include <windows.h>

#include "platform/platform.h"

namespace quarnix {

void platform_enter_start_root() {
    // The listing's texts are written byte for byte, "\n" as it stands.
    platform_plain_line_ends();
    _chdir("C:\\");
}

bool platform_chdir(const char* path) {
    return _chdir(path) == 0;
}

int platform_processor_count() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors < 1 ? 1 : static_cast<int>(info.dwNumberOfProcessors);
}

// Windows limits handles only by memory, and a 32-bit process's address
// space shows in its allocations failing.
uint64_t platform_free_handles() {
    return UINT64_MAX;
}

bool platform_out_of_handles() {
    return GetLastError() == ERROR_TOO_MANY_OPEN_FILES;
}

uint64_t platform_address_space_left() {
    return UINT64_MAX;
}

const char* platform_error_text() {
    static thread_local char text[256];
    const DWORD error = GetLastError();
    if (error == 0)
        return "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
        --n;
    text[n] = '\0';
    return text;
}

void platform_sleep(uint64_t milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

uint64_t platform_milliseconds() {
    return GetTickCount64();
}

void platform_kill_self() {
    for (;;)
        TerminateProcess(GetCurrentProcess(), 137);
}

}  // namespace quarnix
