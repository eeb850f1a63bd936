#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform.h"

namespace quarnix {

struct PlatformFile {
    HANDLE handle;
};

// Windows has no directory handles to open names relative to, so a directory
// is its absolute path, ending in "\\", checked component by component as it
// is entered.
struct PlatformDir {
    std::string path;
};

namespace {

PlatformFile* wrap_file(HANDLE handle) {
    PlatformFile* file = new (std::nothrow) PlatformFile{handle};
    if (!file)
        CloseHandle(handle);
    return file;
}

PlatformDir* new_dir(std::string path) {
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return new (std::nothrow) PlatformDir{std::move(path)};
}

bool equals_ignoring_case(const char* a, size_t length, const char* b) {
    for (size_t i = 0; i < length; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return b[length] == '\0';
}

}  // namespace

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

PlatformFile* platform_open_archive(const char* path) {
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return wrap_file(handle);
}

bool platform_regular_file_size(const char* path, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool platform_file_length(PlatformFile* file, uint64_t* length) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size) || size.QuadPart < 0)
        return false;
    *length = static_cast<uint64_t>(size.QuadPart);
    return true;
}

size_t platform_read_at(PlatformFile* file, uint64_t offset, unsigned char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        // An OVERLAPPED offset on a synchronous handle reads at that offset,
        // whatever another thread's read did to the file pointer.
        OVERLAPPED at = {};
        const uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        const size_t want = size - done < (size_t{1} << 30) ? size - done : size_t{1} << 30;
        DWORD got = 0;
        if (!ReadFile(file->handle, buffer + done, static_cast<DWORD>(want), &got, &at) || got == 0)
            break;
        done += got;
    }
    return done;
}

bool platform_write(PlatformFile* file, const unsigned char* buffer, size_t size) {
    while (size > 0) {
        const size_t want = size < (size_t{1} << 30) ? size : size_t{1} << 30;
        DWORD put = 0;
        if (!WriteFile(file->handle, buffer, static_cast<DWORD>(want), &put, nullptr) || put == 0)
            return false;
        buffer += put;
        size -= put;
    }
    return true;
}

uint64_t platform_copy_in_kernel(PlatformFile*, uint64_t, uint64_t, PlatformFile*) {
    return 0;  // the bytes go through the caller's buffer
}

bool platform_write_at(PlatformFile* file, uint64_t offset, const unsigned char* buffer,
                       size_t size) {
    while (size > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const size_t want = size < (size_t{1} << 30) ? size : size_t{1} << 30;
        DWORD put = 0;
        if (!WriteFile(file->handle, buffer, static_cast<DWORD>(want), &put, &at) || put == 0)
            return false;
        buffer += put;
        offset += put;
        size -= put;
    }
    return true;
}

bool platform_truncate(PlatformFile* file, uint64_t length) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    return SetFilePointerEx(file->handle, at, nullptr, FILE_BEGIN) != 0 &&
           SetEndOfFile(file->handle) != 0;
}

bool platform_sync(PlatformFile* file) {
    return FlushFileBuffers(file->handle) != 0;
}

bool platform_close(PlatformFile* file) {
    const bool closed = CloseHandle(file->handle) != 0;
    delete file;
    return closed;
}

PlatformDir* platform_open_dir(const char* path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    const DWORD attributes = GetFileAttributesA(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    return new_dir(full);
}

PlatformDir* platform_enter_dir(PlatformDir* parent, const char* name) {
    const std::string path = parent->path + name;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        CreateDirectoryA(path.c_str(), nullptr);
        attributes = GetFileAttributesA(path.c_str());
    }
    // A symbolic link or a junction is a reparse point: never entered.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return nullptr;
    return new_dir(path);
}

void platform_close_dir(PlatformDir* dir) {
    delete dir;
}

bool platform_is_directory(PlatformDir* dir, const char* name) {
    const DWORD attributes = GetFileAttributesA((dir->path + name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

PlatformFile* platform_create_new(PlatformDir* dir, const char* name) {
    // CREATE_NEW fails on any name that exists, and opens nothing there.
    HANDLE handle = CreateFileA((dir->path + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : wrap_file(handle);
}

PlatformFile* platform_create_temp(PlatformDir* dir, char name[kTempNameSize]) {
    static volatile LONG counter = 0;
    static const unsigned pid = static_cast<unsigned>(GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = static_cast<unsigned>(InterlockedIncrement(&counter));
        std::snprintf(name, kTempNameSize, "%s%u-%u", kTempPrefix, pid, n);
        PlatformFile* file = platform_create_new(dir, name);
        if (file || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
            return file;
    }
    return nullptr;
}

bool platform_replace(PlatformDir* dir, const char* temp_name, const char* final_name) {
    return MoveFileExA((dir->path + temp_name).c_str(), (dir->path + final_name).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
}

void platform_remove(PlatformDir* dir, const char* name) {
    DeleteFileA((dir->path + name).c_str());
}

bool platform_is_device_name(const char* component, size_t length) {
    // Windows reads these names as devices in every directory, also with an
    // extension and with trailing dots and spaces: "con", "Nul.txt", "COM1 ".
    size_t stem = 0;
    while (stem < length && component[stem] != '.')
        ++stem;
    while (stem > 0 && component[stem - 1] == ' ')
        --stem;
    static const char* const kDevices[] = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* device : kDevices) {
        if (equals_ignoring_case(component, stem, device))
            return true;
    }
    return false;
}

bool platform_names_fold_case() {
    return true;
}

void platform_plain_line_ends() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool platform_stderr_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

uint64_t platform_milliseconds() {
    return GetTickCount64();
}

void platform_pause() {
    std::fflush(stdout);
    std::system("PAUSE");
}

}  // namespace quarnix
