// Reads and writes in order: standard input and output, devices and pipes
// (whose waits a caught stop ends), and a file written from start to end.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/windows/handles.h"

namespace quarnix {

PlatformFile* platform_stdin() {
    _setmode(_fileno(stdin), _O_BINARY);
    static PlatformFile in{GetStdHandle(STD_INPUT_HANDLE), true};
    return &in;
}

PlatformFile* platform_stdout() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    static PlatformFile out{GetStdHandle(STD_OUTPUT_HANDLE), true};
    return &out;
}

size_t platform_read(PlatformFile* file, unsigned char* buffer, size_t size) {
    DWORD got = 0;
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    // Named before the flag is looked at, so that a stop from then on
    // cancels the read.
    const StreamWait waiting(file->stream);
    if (file->stream && stop_caught.load())
        return 0;
    if (!ReadFile(file->handle, buffer, want, &got, nullptr))
        return 0;
    return got;
}

bool platform_write(PlatformFile* file, const unsigned char* buffer, size_t size) {
    const StreamWait waiting(file->stream);
    while (size > 0) {
        if (file->stream && stop_caught.load())
            return false;
        const size_t want = size < (size_t{1} << 30) ? size : size_t{1} << 30;
        DWORD put = 0;
        if (!WriteFile(file->handle, buffer, static_cast<DWORD>(want), &put, nullptr) || put == 0)
            return false;
        buffer += put;
        size -= put;
    }
    return true;
}

bool platform_is_special_file(const char* path) {
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

PlatformFile* platform_open_output(const char* path) {
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    PlatformFile* file = handle == INVALID_HANDLE_VALUE ? nullptr : wrap_file(handle);
    if (file)
        file->stream = true;
    return file;
}

}  // namespace quarnix
