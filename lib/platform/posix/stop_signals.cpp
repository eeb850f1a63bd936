// Stops by SIGINT, SIGTERM and SIGHUP: held, caught, or ending the program
// after the removal of its temporary file.
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/posix/handles.h"

namespace quarnix {

namespace {

char stop_path[PATH_MAX];
volatile sig_atomic_t stop_path_set = 0;
// What the stops did before platform_remove_on_stop first took them over.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction stop_actions_before[3];
bool stop_actions_saved = false;

void remove_and_reraise(int sig) {
    // Where the signal raised again is delivered only once this returns (as
    // under a thread checker), the interrupted code still finds its errno.
    const int saved_errno = errno;
    if (stop_path_set)
        unlink(stop_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    errno = saved_errno;
}

// A caught stop: the flag the library polls and the signal to end by. A
// wait for a pipe or a terminal holds the stop signals until it begins and
// takes them only while it waits (ppoll), so that a stop that comes just
// before the wait ends it too; no handle is spent on it.
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the stop flag is set from a signal handler");
std::atomic<bool> stop_caught{false};
// The first stop's signal; the handler may run on two threads at once.
std::atomic<int> stop_signal{0};
bool stops_caught = false;  // platform_catch_stops was called
pthread_t stop_thread;      // the thread that caught the stops first

// The threads waiting for a stream now (a pipe may be read on a thread of its
// own while another writes the listing): 0 free, 1 being taken, 2 waiting.
constexpr int kWaiterSlots = 8;
std::atomic<int> waiter_state[kWaiterSlots];
pthread_t waiter_thread[kWaiterSlots];
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal and the waiters are kept from a handler");

void catch_stop(int sig) {
    const int saved_errno = errno;
    int none = 0;
    stop_signal.compare_exchange_strong(none, sig);
    const bool first = !stop_caught.exchange(true);
    // A reader of standard output that the same stop ended must not end the
    // program by another signal.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // A wait ends only on the thread that the signal reaches, and the system
    // may pick any thread for it: the first stop is passed on to each thread
    // that waits (the later ones find the flag set).
    if (first) {
        const pthread_t self = pthread_self();
        if (!pthread_equal(self, stop_thread))
            pthread_kill(stop_thread, sig);
        for (int k = 0; k < kWaiterSlots; ++k) {
            if (waiter_state[k].load() == 2 && !pthread_equal(self, waiter_thread[k]) &&
                !pthread_equal(stop_thread, waiter_thread[k]))
                pthread_kill(waiter_thread[k], sig);
        }
    }
    errno = saved_errno;
}

// Names this thread among the waiters while it lives; without a free slot
// the stop reaches its wait only where the system delivers it there.
class Waiter {
  public:
    Waiter() {
        for (int k = 0; k < kWaiterSlots; ++k) {
            int free = 0;
            if (waiter_state[k].compare_exchange_strong(free, 1)) {
                waiter_thread[k] = pthread_self();
                waiter_state[k].store(2);
                slot_ = k;
                return;
            }
        }
    }
    ~Waiter() {
        if (slot_ >= 0)
            waiter_state[slot_].store(0);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

  private:
    int slot_ = -1;
};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool wait_unless_stopped(int fd, short events) {
    if (!stops_caught)
        return true;
    const sigset_t stops = stop_set();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    // Named before the flag is looked at: a stop after that is passed on
    // here and waits, held, for the ppoll.
    const Waiter waiting;
    sigset_t during = before;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigdelset(&during, sig);
    struct pollfd watched = {fd, events, 0};
    while (!stop_caught.load() && ppoll(&watched, 1, nullptr, &during) < 0 && errno == EINTR) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!stop_caught.load())
        return true;  // the read or write itself tells what went wrong, if anything
    errno = EINTR;
    return false;
}

void platform_hold_stop_signals(bool hold) {
    const sigset_t set = stop_set();
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void platform_remove_on_stop(const char* path) {
    if (!path || std::strlen(path) >= sizeof stop_path) {
        stop_path_set = 0;
        if (stop_actions_saved) {
            for (size_t k = 0; k < 3; ++k)
                sigaction(kStopSignals[k], &stop_actions_before[k], nullptr);
            stop_actions_saved = false;
        }
        return;
    }
    if (!stop_actions_saved) {
        for (size_t k = 0; k < 3; ++k)
            sigaction(kStopSignals[k], nullptr, &stop_actions_before[k]);
        stop_actions_saved = true;
    }
    stop_path_set = 0;
    std::strcpy(stop_path, path);
    stop_path_set = 1;
    for (size_t k = 0; k < 3; ++k) {
        // nohup's ignored hangup stays ignored.
        if (stop_actions_before[k].sa_handler != SIG_IGN)
            std::signal(kStopSignals[k], remove_and_reraise);
    }
}

void platform_drop_held_stops() {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (int sig : kStopSignals) {
        if (sigismember(&pending, sig) != 1)
            continue;
        // Ignoring a pending signal discards it.
        struct sigaction ignore = {}, was;
        ignore.sa_handler = SIG_IGN;
        sigaction(sig, &ignore, &was);
        sigaction(sig, &was, nullptr);
    }
}

void platform_catch_stops() {
    if (stops_caught)
        return;
    stops_caught = true;
    stop_thread = pthread_self();
    struct sigaction action = {};
    action.sa_handler = catch_stop;
    action.sa_mask = stop_set();
    // No SA_RESTART (sa_flags 0): a read or write blocked when the stop
    // comes returns.
    // One ignored when the program started stays so (nohup, a background
    // job of a shell without job control).
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
}

const std::atomic<bool>* platform_stop_flag() {
    return &stop_caught;
}

void platform_end_by_stop() {
    if (!stop_caught.load())
        return;
    const int sig = stop_signal.load();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

bool platform_wait_for_stop(uint64_t milliseconds) {
    if (!stops_caught)
        return false;
    // In steps, as a test's pause can afford: a stop that could not reach
    // the program shows as a wait that runs out.
    const uint64_t end = platform_milliseconds() + milliseconds;
    while (!stop_caught.load() && platform_milliseconds() < end) {
        const struct timespec step = {0, 10 * 1000000L};
        nanosleep(&step, nullptr);
    }
    return stop_caught.load();
}

}  // namespace quarnix
