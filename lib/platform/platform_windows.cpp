/*
 * Carries out the platform layer's file, directory, lock, stop and console operations with Win32
 * calls. Open files travel as heap-made PlatformFile objects that own a handle, and directories as
 * path prefixes to which the functions append a bare name. A new file is made under a temporary
 * name, then renamed to its final one within the same directory, and leftovers of ended processes
 * are swept by the process id in their names. Console stops set one shared flag and event, which
 * stream reads, stream writes and waits consult, and a handshake with a second event lets the
 * program clean up before it ends. Failures come back as null, false or a short count, with the
 * reason mostly left in GetLastError, so nothing may disturb that value before it is read.
 */
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform.h"

namespace quarnix {

struct PlatformFile {
    HANDLE handle;
    // Standard input or output, a device or a pipe: a read or write may wait
    // for long, and a caught stop ends that wait.
    bool stream = false;
};

// Windows has no directory handles to open names relative to, so a directory
// is its absolute path, ending in "\\", checked component by component as it
// is entered.
struct PlatformDir {
    std::string path;
};

namespace {

// Takes ownership of the handle in either case: it ends up in the returned object or, when the
// allocation fails, is closed here, so a caller that gets null has nothing to release.
PlatformFile* wrap_file(HANDLE handle) {
    PlatformFile* file = new (std::nothrow) PlatformFile{handle};
    if (!file)
        CloseHandle(handle);
    return file;
}

// Keeps the rule that a directory path ends in a backslash, since callers append names with no
// separator. "C:\out" gains one, while the root "C:\" already has it and is left alone.
PlatformDir* new_dir(std::string path) {
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return new (std::nothrow) PlatformDir{std::move(path)};
}

// The text a is given by length and need not be terminated there; b must be terminated and in
// upper case, as only a is folded. "nul" with length 3 matches "NUL". "co" fails against "CON" at
// the final check, because b still has an "N" left.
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

// Means something only directly after the call that failed, as a later system call may overwrite
// the last error.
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

namespace {

char stop_path[MAX_PATH];
// Nonzero only while stop_path holds a complete path, so the signal handler checks it before
// deleting.
volatile sig_atomic_t stop_path_set = 0;

void remove_and_reraise(int sig) {
    if (stop_path_set)
        DeleteFileA(stop_path);
    // The default action has to be back in place before the signal is raised again, so that the
    // raise ends the program as an unhandled signal would instead of coming back here.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A caught stop: the flag the library polls, an event for those who wait
// for it, and one the program sets when it ends by the stop.
std::atomic<bool> stop_caught{false};
HANDLE stop_event = nullptr;
HANDLE ended_event = nullptr;
// A real handle made by platform_catch_stops. It fixes which thread gets its waits cancelled, so
// that function has to be called on the thread that does the stream work.
HANDLE stop_thread = nullptr;  // the thread that reads and writes the streams
// CancelSynchronousIo, where the system has it (from Vista on).
using CancelIo = BOOL(WINAPI*)(HANDLE);
CancelIo cancel_io = nullptr;

// Runs on a thread of its own. A read or write of a pipe or the console
// that the program's thread waits in is cancelled, again and again while
// the program cleans up, since it may have been about to begin one. The
// system ends the program once this returns from a closing console, so
// that waits (a few seconds at most) for the program to end by itself.
BOOL WINAPI catch_stop(DWORD type) {
    // Other console events, such as logoff, are passed on to the next handler.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    // The flag is set before the event, so whoever the event wakes already finds the flag true,
    // and a cancelled read or write is not simply begun again.
    stop_caught.store(true);
    SetEvent(stop_event);
    // 400 rounds of 10 ms each give the program about four seconds. The loop ends early once
    // platform_end_by_stop sets ended_event.
    for (int i = 0; i < 400; ++i) {
        if (cancel_io)
            cancel_io(stop_thread);
        if (WaitForSingleObject(ended_event, 10) == WAIT_OBJECT_0)
            break;
    }
    return TRUE;
}

// Windows hands out 64-bit sizes, times and file indexes as two 32-bit halves. The cast comes
// before the shift because shifting a 32-bit value by 32 is undefined. High 1 and low 5 give
// 4294967301.
uint64_t join64(DWORD high, DWORD low) {
    return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace

// Null with not_regular set means the path names something other than a plain file; null with it
// clear means the open itself failed and GetLastError says why. A failed attribute query is not
// reported here but left for CreateFileA to fail on.
PlatformFile* platform_open_regular(const char* path, bool* not_regular) {
    *not_regular = false;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        *not_regular = true;
        return nullptr;
    }
    // The reparse flag opens a link itself and not its target, so a name that turns into a link
    // after the attribute check is still not followed.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    // Devices and pipes pass the attribute check and show only in the type of the opened handle.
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
    stamp->modified = static_cast<int64_t>(
        join64(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    // The handle information has no separate change time, so the write time fills both fields.
    stamp->changed = stamp->modified;
    return true;
}

// Does not wait: another holder gives busy at once, and any other error gives failed. No unlock is
// needed, since the system drops the lock when the handle is closed.
LockResult platform_try_lock(PlatformFile* file) {
    // One byte far past any end: the range locks other takers out, never a
    // read or a write of the file's bytes.
    OVERLAPPED at = {};
    // With the low half zero, the locked byte lies at offset 0x7FFFFFFF00000000.
    at.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(file->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return LockResult::held;
    return GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING
               ? LockResult::busy
               : LockResult::failed;
}

// The volume serial number and the file index together identify a file, so two hard links to one
// file give equal ids although their paths differ.
bool platform_open_file_id(PlatformFile* file, uint64_t id[2]) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file->handle, &info))
        return false;
    id[0] = info.dwVolumeSerialNumber;
    id[1] = join64(info.nFileIndexHigh, info.nFileIndexLow);
    return true;
}

// Asks for no access rights, only for metadata, and shares everything, so it also works on files
// that others have open for writing. The backup flag is what lets it open directories. Links are
// followed, so the id and stamp are the target's. On failure the outputs are left untouched.
bool platform_path_stamp(const char* path, uint64_t id[2], FileStamp* stamp) {
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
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

void platform_sleep(uint64_t milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

// True because an open file that is not shared for deletion cannot be renamed, and
// platform_create_new shares nothing. The temporary file must therefore be closed before
// platform_replace or platform_install_new.
bool platform_replace_needs_close() {
    return true;
}

bool platform_file_id(const char* path, uint64_t id[2]) {
    FileStamp stamp;
    return platform_path_stamp(path, id, &stamp);
}

bool platform_list_dir(PlatformDir* dir, std::vector<DirNode>* nodes) {
    nodes->clear();
    WIN32_FIND_DATAA found;
    // No match at all counts as an empty directory: a drive's root has no "." or ".." entries to
    // be found.
    HANDLE find = FindFirstFileA((dir->path + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        // In a do-while loop, continue still evaluates the condition, so skipping these two moves
        // on to the next entry.
        if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0)
            continue;
        DirNode node;
        node.name = found.cFileName;
        const DWORD a = found.dwFileAttributes;
        // The reparse test comes first because a link to a directory carries both attributes and
        // must count as a link, not as a directory to descend into.
        node.kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? NodeKind::link
                    : (a & FILE_ATTRIBUTE_DIRECTORY)   ? NodeKind::directory
                    : (a & FILE_ATTRIBUTE_DEVICE)      ? NodeKind::other
                                                       : NodeKind::file;
        node.size = join64(found.nFileSizeHigh, found.nFileSizeLow);
        if (node.kind == NodeKind::file)
            platform_file_id((dir->path + node.name).c_str(), node.id);
        nodes->push_back(std::move(node));
    } while (FindNextFileA(find, &found));
    // Tells the normal end of the listing from an error partway. It has to be read before
    // FindClose, which may change the last error.
    const bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return ok;
}

// Opens only what is already there and refuses links, unlike platform_enter_dir, which creates a
// missing directory.
PlatformDir* platform_open_subdir(PlatformDir* parent, const char* name) {
    const std::string path = parent->path + name;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return nullptr;
    return new_dir(path);
}

// A name that does not exist passes. For a refusal the last error is set by hand, since the
// attribute query succeeded and platform_error_text would otherwise have no fitting reason to
// show.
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

// Has to be called before anything else changes the last error. The text lives in one buffer per
// thread, so the next call on that thread overwrites it.
const char* platform_error_text() {
    static thread_local char text[256];
    const DWORD error = GetLastError();
    if (error == 0)
        return "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    // System messages end in a full stop and a line break, which are cut so the text can stand
    // inside a longer line. If no message was found, n is 0 and the result is an empty string.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
        --n;
    text[n] = '\0';
    return text;
}

// Console stops reach a handler that runs on a thread of its own; the window
// between making the file and setting the handler is not closed here.
void platform_hold_stop_signals(bool) {}

// Remembers one path to delete if a signal ends the program; a later call replaces it. A null
// path, or one that does not fit the buffer with its terminator, restores the default actions
// instead.
void platform_remove_on_stop(const char* path) {
    const int signals[] = {SIGINT, SIGTERM, SIGBREAK};
    // Cleared before the copy, so a signal arriving meanwhile does not delete by a half-written
    // path.
    stop_path_set = 0;
    if (!path || std::strlen(path) >= sizeof stop_path) {
        for (int sig : signals)
            std::signal(sig, SIG_DFL);
        return;
    }
    std::strcpy(stop_path, path);
    stop_path_set = 1;
    for (int sig : signals)
        std::signal(sig, remove_and_reraise);
}

void platform_drop_held_stops() {}

// Only the first call does the work; later ones see stop_event and return. The handler is
// registered last, as it uses the events and the thread handle.
void platform_catch_stops() {
    if (stop_event)
        return;
    // Both events are manual-reset and are never reset here, so a wait that begins after the stop
    // returns at once too.
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ended_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event || !ended_event ||
        !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &stop_thread,
                         0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    if (HMODULE kernel = GetModuleHandleA("kernel32.dll")) {
        cancel_io = reinterpret_cast<CancelIo>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "CancelSynchronousIo")));
    }
    SetConsoleCtrlHandler(catch_stop, TRUE);
}

const std::atomic<bool>* platform_stop_flag() {
    return &stop_caught;
}

// Call it after the clean-up is done: if a stop was caught, it does not return. Setting
// ended_event first releases catch_stop from its waiting loop.
void platform_end_by_stop() {
    if (!stop_caught.load())
        return;
    SetEvent(ended_event);
    // What the console's own handler ends a program with on Ctrl-C.
    ExitProcess(0xC000013AU);
}

// Returns true once a stop is caught and false when the time runs out. Without the event it
// returns false at once, without waiting.
bool platform_wait_for_stop(uint64_t milliseconds) {
    if (!stop_event)
        return false;
    // The cap stays below 0xFFFFFFFF, which means wait forever, and keeps large values from
    // wrapping: 4294967296 would otherwise become 0.
    const DWORD wait = milliseconds < 0xFFFFFFF0u ? static_cast<DWORD>(milliseconds) : 0xFFFFFFF0u;
    return WaitForSingleObject(stop_event, wait) == WAIT_OBJECT_0 || stop_caught.load();
}

// The object is static and its handle belongs to the process, so it must not be given to
// platform_close, which deletes its argument. The same holds for platform_stdout.
PlatformFile* platform_stdin() {
    _setmode(_fileno(stdin), _O_BINARY);
    static PlatformFile in{GetStdHandle(STD_INPUT_HANDLE), true};
    return &in;
}

PlatformFile* platform_stdout() {
    // Text still in the stdio buffer has to go out first, as later writes go straight to the
    // handle and would overtake it.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    static PlatformFile out{GetStdHandle(STD_OUTPUT_HANDLE), true};
    return &out;
}

// Makes a single read of at most 1 GiB, so a short count is normal. Zero stands alike for the end
// of input, an error and a caught stop; the caller tells a stop by the flag.
size_t platform_read(PlatformFile* file, unsigned char* buffer, size_t size) {
    DWORD got = 0;
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (file->stream && stop_caught.load())
        return 0;
    if (!ReadFile(file->handle, buffer, want, &got, nullptr))
        return 0;
    return got;
}

// Opens with no read or write access, just to learn the type, so no data is taken from a pipe or
// device.
bool platform_is_special_file(const char* path) {
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

// Does not create or shorten anything: the path must already exist. Marking it as a stream makes
// platform_write check for a stop before each piece.
PlatformFile* platform_open_output(const char* path) {
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    PlatformFile* file = handle == INVALID_HANDLE_VALUE ? nullptr : wrap_file(handle);
    if (file)
        file->stream = true;
    return file;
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

// Loops until size bytes are in, so a count below size means the end of the file or an error.
size_t platform_read_at(PlatformFile* file, uint64_t offset, unsigned char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        // An OVERLAPPED offset on a synchronous handle reads at that offset,
        // whatever another thread's read did to the file pointer.
        OVERLAPPED at = {};
        const uint64_t where = offset + done;
        // The offset is split into halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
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

// Writes at the file pointer until all is out. On false, some of the bytes may already have been
// written.
bool platform_write(PlatformFile* file, const unsigned char* buffer, size_t size) {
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

uint64_t platform_copy_in_kernel(PlatformFile*, uint64_t, uint64_t, PlatformFile*) {
    return 0;  // the bytes go through the caller's buffer
}

// Falls back to read-only when write access is denied, and reports that through writable.
PlatformFile* platform_open_update(const char* path, bool* writable) {
    // Others may read, write and rename it meanwhile, as they may on POSIX.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    *writable = true;
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        *writable = false;
        handle = CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            SetLastError(ERROR_ACCESS_DENIED);
    }
    return handle == INVALID_HANDLE_VALUE ? nullptr : wrap_file(handle);
}

bool platform_copy_range(PlatformFile* from, uint64_t from_offset, uint64_t size, PlatformFile* to,
                         uint64_t to_offset) {
    // The buffer is at most 1 MiB, so a copy of 2.5 MiB takes rounds of 1, 1 and 0.5 MiB. With
    // size 0 it is empty, the loop does not run and the result is true.
    std::vector<unsigned char> buffer(static_cast<size_t>(size < (1 << 20) ? size : 1 << 20));
    for (uint64_t done = 0; done < size;) {
        const uint64_t left = size - done;
        const size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
        // A short read counts as failure, so the whole source range must exist.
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
        if (!WriteFile(file->handle, buffer, static_cast<DWORD>(want), &put, &at) || put == 0)
            return false;
        buffer += put;
        offset += put;
        size -= put;
    }
    return true;
}

// SetEndOfFile cuts or extends the file at the file pointer, so the pointer is moved first and
// stays at the new end afterwards.
bool platform_truncate(PlatformFile* file, uint64_t length) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    return SetFilePointerEx(file->handle, at, nullptr, FILE_BEGIN) != 0 &&
           SetEndOfFile(file->handle) != 0;
}

// True only if the flush succeeded and no cancel was seen before or after it. A cancel raised
// during the flush does not interrupt it but still turns the result false.
bool platform_sync_unless(PlatformFile* file, const std::atomic<bool>* cancel) {
    return !cancel->load() && platform_sync(file) && !cancel->load();
}

bool platform_sync(PlatformFile* file) {
    return FlushFileBuffers(file->handle) != 0;
}

// The object is gone even when closing fails, so the pointer must not be used again whatever the
// result.
bool platform_close(PlatformFile* file) {
    const bool closed = CloseHandle(file->handle) != 0;
    delete file;
    return closed;
}

PlatformDir* platform_open_dir(const char* path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    // On success the length leaves out the terminator; a path too long for the buffer returns the
    // size needed, which is at least MAX_PATH.
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    const DWORD attributes = GetFileAttributesA(full);
    // Links are accepted for this starting directory, while the components entered below it by
    // platform_enter_dir may not be links.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    return new_dir(full);
}

PlatformDir* platform_enter_dir(PlatformDir* parent, const char* name) {
    const std::string path = parent->path + name;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // The result is not checked because the second attribute query decides: a directory that
        // another process made in the meantime serves as well.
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

// A link counts as taken even if its target is missing, since the attributes asked for are the
// link's own.
bool platform_name_taken(PlatformDir* dir, const char* name) {
    return GetFileAttributesA((dir->path + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool platform_is_directory(PlatformDir* dir, const char* name) {
    const DWORD attributes = GetFileAttributesA((dir->path + name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

PlatformFile* platform_create_new(PlatformDir* dir, const char* name) {
    // CREATE_NEW fails on any name that exists, and opens nothing there.
    HANDLE handle = CreateFileA((dir->path + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : wrap_file(handle);
}

// Writes the chosen name into name, for the later rename. Process 4120 on its third try gets the
// prefix followed by "4120-3"; the process id keeps running programs apart and the atomic counter
// keeps threads apart.
PlatformFile* platform_create_temp(PlatformDir* dir, char name[kTempNameSize]) {
    static volatile LONG counter = 0;
    static const unsigned pid = static_cast<unsigned>(GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = static_cast<unsigned>(InterlockedIncrement(&counter));
        std::snprintf(name, kTempNameSize, "%s%u-%u", kTempPrefix, pid, n);
        PlatformFile* file = platform_create_new(dir, name);
        // Only a name clash, such as a leftover from an earlier process with the same id, is worth
        // another number. Other errors would just repeat.
        if (file || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
            return file;
    }
    return nullptr;
}

// Without the replace flag the move fails if final_name exists. That case is also put in errno as
// EEXIST, so the caller can tell it from other failures.
bool platform_install_new(PlatformDir* dir, const char* temp_name, const char* final_name) {
    if (MoveFileExA((dir->path + temp_name).c_str(), (dir->path + final_name).c_str(), 0))
        return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)
        errno = EEXIST;
    return false;
}

bool platform_sync_dir(PlatformDir*) {
    // NTFS makes a rename durable with its journal; there is no handle to sync.
    return true;
}

void platform_remove_stale_temps(PlatformDir* dir) {
    std::vector<DirNode> nodes;
    if (!platform_list_dir(dir, &nodes))
        return;
    const size_t prefix = sizeof kTempPrefix - 1;
    for (const DirNode& node : nodes) {
        if (node.kind != NodeKind::file || node.name.compare(0, prefix, kTempPrefix) != 0)
            continue;
        char* end = nullptr;
        const unsigned long pid = std::strtoul(node.name.c_str() + prefix, &end, 10);
        // After the prefix there must be digits and then a dash, as platform_create_temp writes
        // them; other names are left alone.
        if (end == node.name.c_str() + prefix || *end != '-')
            continue;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        if (process) {
            // A process handle is signalled once the process has ended, so a timeout on a wait of
            // zero means it still runs. If the process could not be opened, the exclusive open
            // below decides.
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
        // Closed before the delete, as this handle does not share deletion and would make it fail.
        CloseHandle(file);
        DeleteFileA(path.c_str());
    }
}

bool platform_replace(PlatformDir* dir, const char* temp_name, const char* final_name) {
    return MoveFileExA((dir->path + temp_name).c_str(), (dir->path + final_name).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
}

void platform_remove(PlatformDir* dir, const char* name) {
    DeleteFileA((dir->path + name).c_str());
}

bool platform_colon_is_plain() {
    return false;
}

bool platform_is_device_name(const char* component, size_t length) {
    // Windows reads these names as devices in every directory, also with an
    // extension and with trailing dots and spaces: "con", "Nul.txt", "COM1 ".
    size_t stem = 0;
    while (stem < length && component[stem] != '.')
        ++stem;
    // Traced for "con .txt": the stem ends at the dot with length 4, the space is dropped to leave
    // 3, and "con" matches. "console" keeps all 7 characters and matches nothing.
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

// GetConsoleMode succeeds only on a console handle, so output redirected to a file or a pipe gives
// false.
bool platform_stderr_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool platform_stdin_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool platform_stdout_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// A directory's read-only attribute does not keep files from being made in
// it, and its access lists are the system's to judge at the create.
bool platform_dir_writable(const char*) {
    return true;
}

// Counts from system start, so only differences between two calls are meaningful.
uint64_t platform_milliseconds() {
    return GetTickCount64();
}

// Ends the process at once, with no destructors, exit handlers or flushing, so temporary files
// stay behind for platform_remove_stale_temps.
void platform_kill_self() {
    for (;;)
        TerminateProcess(GetCurrentProcess(), 137);
}

void platform_pause() {
    // The prompt comes from a child process, so the program's own buffered text must be written
    // first to appear above it.
    std::fflush(stdout);
    std::system("PAUSE");
}

}  // namespace quarnix
