// Files opened by path: reading them, their stamps and ids, writing at
// offsets, copying between them, making them durable.
#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/windows/handles.h"

namespace quarnix {

// Without FILE_SHARE_DELETE, nobody can delete or rename the archive while this handle is open;
// others may still read and write it.
PlatformFile* platform_open_archive(const char* path) {
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return wrap_file(handle);
}

// Asks by path, with no handle opened. On false `*size` is left as it was.
bool platform_regular_file_size(const char* path, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

PlatformFile* platform_open_regular(const char* path, bool* not_regular) {
    *not_regular = false;
    // A directory or a link is told apart here, before any open. A path that does not exist passes
    // this test and fails at CreateFileA, so null with `*not_regular` false means that the open
    // failed.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        *not_regular = true;
        return nullptr;
    }
    // Should a link take the path after the test above, the flag opens the link itself and not its
    // target.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    // A device name such as NUL opens like a file and shows only by the type of its handle.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        *not_regular = true;
        CloseHandle(handle);
        return nullptr;
    }
    return wrap_file(handle);
}

bool platform_file_stamp(PlatformFile* file, FileStamp* stamp) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file->handle, &info))
        return false;
    stamp->size = join64(info.nFileSizeHigh, info.nFileSizeLow);
    // A FILETIME, in steps of 100 ns since 1601: good for comparing with another stamp made here,
    // not a Unix time.
    stamp->modified = static_cast<int64_t>(
        join64(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    // This structure holds no time of a change to the metadata, so the time of the last write
    // serves for both.
    stamp->changed = stamp->modified;
    return true;
}

bool platform_file_id(const char* path, uint64_t id[2]) {
    FileStamp stamp;
    return platform_path_stamp(path, id, &stamp);
}

// Fills the same pair, volume serial and file index, as platform_path_stamp, so the id of an open
// file can be compared with that of a path.
bool platform_open_file_id(PlatformFile* file, uint64_t id[2]) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file->handle, &info))
        return false;
    id[0] = info.dwVolumeSerialNumber;
    id[1] = join64(info.nFileIndexHigh, info.nFileIndexLow);
    return true;
}

bool platform_path_stamp(const char* path, uint64_t id[2], FileStamp* stamp) {
    // Access 0 asks for metadata alone, and FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be
    // opened. Links are followed here, so the id and the stamp are those of the target.
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    // On failure neither `id` nor `stamp` is touched.
    if (ok) {
        id[0] = info.dwVolumeSerialNumber;
        id[1] = join64(info.nFileIndexHigh, info.nFileIndexLow);
        stamp->size = join64(info.nFileSizeHigh, info.nFileSizeLow);
        stamp->modified = static_cast<int64_t>(
            join64(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
        stamp->changed = stamp->modified;
    }
    return ok;
}

bool platform_file_length(PlatformFile* file, uint64_t* length) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size) || size.QuadPart < 0)
        return false;
    *length = static_cast<uint64_t>(size.QuadPart);
    return true;
}

// Returns fewer bytes than `size` at the end of the file and after an error alike; the count does
// not tell which.
size_t platform_read_at(PlatformFile* file, uint64_t offset, unsigned char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        // An OVERLAPPED offset on a synchronous handle reads at that offset,
        // whatever another thread's read did to the file pointer.
        OVERLAPPED at = {};
        const uint64_t where = offset + done;
        // The offset goes in as two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        // ReadFile counts in a DWORD, so a larger request is cut into pieces of at most 1 GiB,
        // which also keeps the cast below from losing bits.
        const size_t want = size - done < (size_t{1} << 30) ? size - done : size_t{1} << 30;
        DWORD got = 0;
        if (!ReadFile(file->handle, buffer + done, static_cast<DWORD>(want), &got, &at) || got == 0)
            break;
        done += got;
    }
    return done;
}

uint64_t platform_copy_in_kernel(PlatformFile*, uint64_t, uint64_t, PlatformFile*) {
    return 0;  // the bytes go through the caller's buffer
}

PlatformFile* platform_open_update(const char* path, bool* writable) {
    // Others may read, write and rename it meanwhile, as they may on POSIX.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    *writable = true;
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a denied access falls back to reading; any other failure, such as a sharing violation,
    // returns null with `*writable` still true.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        *writable = false;
        handle = CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        // The second open succeeded, so the reason why writing was refused is set again as the
        // last error.
        if (handle != INVALID_HANDLE_VALUE)
            SetLastError(ERROR_ACCESS_DENIED);
    }
    return handle == INVALID_HANDLE_VALUE ? nullptr : wrap_file(handle);
}

// Copies from front to back, so overlapping ranges of one file are sure to come out right only
// when `to_offset` lies before `from_offset`. On false, the pieces already written stay in `to`.
bool platform_copy_range(PlatformFile* from, uint64_t from_offset, uint64_t size, PlatformFile* to,
                         uint64_t to_offset) {
    // At most 1 MiB: a copy of 2.5 MiB runs as 1, 1 and 0.5. With size 0 the buffer is empty and
    // the loop never starts.
    std::vector<unsigned char> buffer(static_cast<size_t>(size < (1 << 20) ? size : 1 << 20));
    for (uint64_t done = 0; done < size;) {
        const uint64_t left = size - done;
        const size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
        // A short read fails the copy, so a source that ends before `size` bytes is an error.
        if (platform_read_at(from, from_offset + done, buffer.data(), want) != want ||
            !platform_write_at(to, to_offset + done, buffer.data(), want))
            return false;
        done += want;
    }
    return true;
}

bool platform_write_at(PlatformFile* file, uint64_t offset, const unsigned char* buffer,
                       size_t size) {
    while (size > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const size_t want = size < (size_t{1} << 30) ? size : size_t{1} << 30;
        DWORD put = 0;
        // A write that puts nothing counts as a failure, or the loop would never end.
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
    // SetEndOfFile cuts or extends at the file pointer, so the pointer has to move first. The
    // reads and writes at offsets name their own position and do not depend on where it was.
    return SetFilePointerEx(file->handle, at, nullptr, FILE_BEGIN) != 0 &&
           SetEndOfFile(file->handle) != 0;
}

// FlushFileBuffers needs a handle with write access; it fails on one opened for reading only.
bool platform_sync(PlatformFile* file) {
    return FlushFileBuffers(file->handle) != 0;
}

bool platform_sync_unless(PlatformFile* file, const std::atomic<bool>* cancel) {
    // A flush under way is not interrupted. The second look makes a cancel that came during it
    // return false too, even though the flush succeeded.
    return !cancel->load() && platform_sync(file) && !cancel->load();
}

bool platform_close(PlatformFile* file) {
    const bool closed = CloseHandle(file->handle) != 0;
    // Freed whether or not the close succeeded: `file` must not be used again after false either.
    delete file;
    return closed;
}

}  // namespace quarnix
