// Temporary files and the names they take at the end, and the locks that
// tell a file in flight or an archive being changed.
#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/temp_names.h"
#include "platform/windows/handles.h"

namespace quarnix {

LockResult platform_try_lock(PlatformFile* file) {
    // One byte far past any end: the range locks other takers out, never a
    // read or a write of the file's bytes.
    OVERLAPPED at = {};
    at.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(file->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return LockResult::held;
    return GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING
               ? LockResult::busy
               : LockResult::failed;
}

bool platform_replace_needs_close() {
    return true;
}

bool platform_prepare_replacement(PlatformDir* dir, const char* name, PlatformFile*) {
    // A read-only file is one the caller could not write; the rename would
    // fail on it anyway.
    const DWORD attributes = GetFileAttributesA((dir->path + name).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

PlatformFile* platform_create_new(PlatformDir* dir, const char* name) {
    // CREATE_NEW fails on any name that exists, and opens nothing there.
    HANDLE handle = CreateFileA((dir->path + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : wrap_file(handle);
}

PlatformFile* platform_create_temp(PlatformDir* dir, char name[kTempNameSize]) {
    static volatile LONG counter = 0;
    static const unsigned pid = static_cast<unsigned>(GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = static_cast<unsigned>(InterlockedIncrement(&counter));
        make_temp_name(name, pid, n);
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

bool platform_install_new(PlatformDir* dir, const char* temp_name, const char* final_name) {
    if (MoveFileExA((dir->path + temp_name).c_str(), (dir->path + final_name).c_str(), 0))
        return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)
        errno = EEXIST;
    return false;
}

void platform_remove_stale_temps(PlatformDir* dir) {
    std::vector<DirNode> nodes;
    if (!platform_list_dir(dir, &nodes))
        return;
    for (const DirNode& node : nodes) {
        unsigned long pid = 0;
        if (node.kind != NodeKind::file || !temp_name_maker(node.name, &pid))
            continue;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        if (process) {
            const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
            CloseHandle(process);
            if (alive)
                continue;
        }
        // A file in flight is open without sharing: it cannot be opened here.
        const std::string path = dir->path + node.name;
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        CloseHandle(file);
        DeleteFileA(path.c_str());
    }
}

}  // namespace quarnix
