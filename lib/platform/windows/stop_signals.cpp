// Stops by Ctrl-C, Ctrl-Break and the console's closing: caught, or ending
// the program after the removal of its temporary file.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/windows/handles.h"

namespace quarnix {

// A caught stop: the flag the library polls, an event for those who wait
// for it, and one the program sets when it ends by the stop.
std::atomic<bool> stop_caught{false};

namespace {

HANDLE stop_event = nullptr;
HANDLE ended_event = nullptr;
HANDLE stop_thread = nullptr;  // the thread that caught the stops first
// CancelSynchronousIo, where the system has it (from Vista on).
using CancelIo = BOOL(WINAPI*)(HANDLE);
CancelIo cancel_io = nullptr;

// The threads in a read or write of a stream now: 0 free, 1 being taken,
// 2 waiting.
constexpr int kWaiterSlots = 8;
std::atomic<int> waiter_state[kWaiterSlots];
HANDLE waiter_thread[kWaiterSlots];

// The calling thread's own handle, made once and closed as it ends.
struct ThreadHandle {
    HANDLE handle = nullptr;
    ThreadHandle() {
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                             0, FALSE, DUPLICATE_SAME_ACCESS))
            handle = nullptr;
    }
    ~ThreadHandle() {
        if (handle)
            CloseHandle(handle);
    }
};

// Runs on a thread of its own. A read or write of a pipe or the console
// that the program's thread waits in is cancelled, again and again while
// the program cleans up, since it may have been about to begin one. The
// system ends the program once this returns from a closing console, so
// that waits (a few seconds at most) for the program to end by itself.
BOOL WINAPI catch_stop(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    stop_caught.store(true);
    SetEvent(stop_event);
    for (int i = 0; i < 400; ++i) {
        if (cancel_io) {
            cancel_io(stop_thread);
            for (int k = 0; k < kWaiterSlots; ++k) {
                if (waiter_state[k].load() == 2)
                    cancel_io(waiter_thread[k]);
            }
        }
        if (WaitForSingleObject(ended_event, 10) == WAIT_OBJECT_0)
            break;
    }
    return TRUE;
}

char stop_path[MAX_PATH];
volatile sig_atomic_t stop_path_set = 0;

void remove_and_reraise(int sig) {
    if (stop_path_set)
        DeleteFileA(stop_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

StreamWait::StreamWait(bool stream) {
    if (!stream)
        return;
    static thread_local ThreadHandle self;
    if (!self.handle)
        return;
    for (int k = 0; k < kWaiterSlots; ++k) {
        int free = 0;
        if (waiter_state[k].compare_exchange_strong(free, 1)) {
            waiter_thread[k] = self.handle;
            waiter_state[k].store(2);
            slot_ = k;
            return;
        }
    }
}

StreamWait::~StreamWait() {
    if (slot_ >= 0)
        waiter_state[slot_].store(0);
}

// Console stops reach a handler that runs on a thread of its own; the window
// between making the file and setting the handler is not closed here.
void platform_hold_stop_signals(bool) {}

void platform_remove_on_stop(const char* path) {
    const int signals[] = {SIGINT, SIGTERM, SIGBREAK};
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

void platform_catch_stops() {
    if (stop_event)
        return;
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

void platform_end_by_stop() {
    if (!stop_caught.load())
        return;
    SetEvent(ended_event);
    // What the console's own handler ends a program with on Ctrl-C.
    ExitProcess(0xC000013AU);
}

bool platform_wait_for_stop(uint64_t milliseconds) {
    if (!stop_event)
        return false;
    const DWORD wait = milliseconds < 0xFFFFFFF0u ? static_cast<DWORD>(milliseconds) : 0xFFFFFFF0u;
    return WaitForSingleObject(stop_event, wait) == WAIT_OBJECT_0 || stop_caught.load();
}

}  // namespace quarnix
