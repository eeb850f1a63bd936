// Compiled into each test program (not into the support library, where
// nothing would pull it in): the limit is set before main() runs, and every
// allocation that fails names its size on standard error.
#include "memory_limit.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define TEST_SANITIZED 1
#endif
#endif

namespace {

// Room for every test of the suite with threads on every processor, and
// little enough that a runaway fails in a second.
constexpr uint64_t kTestAddressSpace = uint64_t{2} << 30;

#if !defined(_WIN32)
struct rlimit started = {RLIM_INFINITY, RLIM_INFINITY};
bool limited = false;

// Only the soft limit: a child may be given more (the programs under test
// run with limits of their own), and nothing in the test program raises it.
bool set_limit() {
#if defined(TEST_SANITIZED)
    return false;
#else
    if (getrlimit(RLIMIT_AS, &started) != 0)
        return false;
    if (started.rlim_cur != RLIM_INFINITY && started.rlim_cur <= kTestAddressSpace)
        return false;
    struct rlimit now = started;
    now.rlim_cur = started.rlim_max == RLIM_INFINITY || started.rlim_max > kTestAddressSpace
                       ? kTestAddressSpace
                       : started.rlim_max;
    return setrlimit(RLIMIT_AS, &now) == 0;
#endif
}

const bool limit_set = [] {
    limited = set_limit();
    return limited;
}();
#endif

#if !defined(TEST_SANITIZED)
void* allocate(std::size_t size) {
    if (size == 0)
        size = 1;
    for (;;) {
        if (void* p = std::malloc(size))
            return p;
        if (std::new_handler handler = std::get_new_handler()) {
            handler();
            continue;
        }
        // Written with no allocation of its own: the heap has just failed.
        char line[160];
        const int n = std::snprintf(line, sizeof line,
                                    "test program: an allocation of %zu bytes failed (the "
                                    "test program's address space is bounded)\n",
                                    size);
#if !defined(_WIN32)
        if (n > 0) {
            const ssize_t ignored = write(2, line, static_cast<size_t>(n));
            (void)ignored;
        }
#else
        if (n > 0)
            std::fputs(line, stderr);
#endif
        throw std::bad_alloc();
    }
}
#endif

}  // namespace

std::optional<uint64_t> test_address_space() {
#if !defined(_WIN32)
    if (limit_set)
        return kTestAddressSpace;
#endif
    return std::nullopt;
}

void restore_started_address_space() {
#if !defined(_WIN32)
    if (limited)
        setrlimit(RLIMIT_AS, &started);
#endif
}

#if !defined(TEST_SANITIZED)
// The sanitizers bring allocators of their own, which say what failed.
void* operator new(std::size_t size) {
    return allocate(size);
}

void* operator new[](std::size_t size) {
    return allocate(size);
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#endif
