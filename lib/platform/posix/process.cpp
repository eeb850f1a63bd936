// The process and what it may take: its working directory, processors,
// handles and address space, the time, the system's last error.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace quarnix {

// There is no drive C:; the directory the program was started from stands in
// for it, as it does on Windows when C:\ cannot be entered.
void platform_enter_start_root() {}

bool platform_chdir(const char* path) {
    return chdir(path) == 0;
}

int platform_processor_count() {
#ifdef __linux__
    // The processors this process may run on: fewer under taskset or a
    // container's cpuset.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1 : static_cast<int>(count);
}

uint64_t platform_free_handles() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    // Past a few thousand the count does not matter: that is plenty.
    if (limit.rlim_cur > 8192)
        return limit.rlim_cur;
    // The handles open now: one cheap probe each, once per extraction.
    uint64_t open_now = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++open_now;
    }
    return limit.rlim_cur > open_now ? limit.rlim_cur - open_now : 0;
}

bool platform_out_of_handles() {
    return errno == EMFILE || errno == ENFILE;
}

uint64_t platform_address_space_left() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    // The first field of statm is the address space in use, in pages.
    uint64_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long long n = 0;
        if (std::fscanf(statm, "%llu", &n) == 1)
            pages = n;
        std::fclose(statm);
    }
    const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

const char* platform_error_text() {
    return errno ? std::strerror(errno) : "";
}

void platform_sleep(uint64_t milliseconds) {
    struct timespec wait = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

uint64_t platform_milliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void platform_kill_self() {
    for (;;)
        kill(getpid(), SIGKILL);
}

}  // namespace quarnix
