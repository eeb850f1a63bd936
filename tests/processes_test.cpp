// The processes a test starts end with it: at their timeout, when the test
// lets go of them, with whatever they started, and within a bounded address
// space.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "memory_limit.h"
#include "sandbox.h"

namespace {

// True once `pid` is no longer running: gone, or a zombie nobody reaped.
bool ended(pid_t pid) {
    // A killed process may take a moment to go, so this polls for up to five seconds instead of
    // looking once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        // The command name stands in parentheses and may itself hold spaces or a ')', so the last
        // ')' is the one that ends it. The state letter follows one space later: in "42 (a) b) Z"
        // the last ')' is at 8 and the Z at 10.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The pid a shell wrote to `path`, once it has.
pid_t pid_in(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        pid_t pid = 0;
        // The shell's redirection creates the file before echo fills it; an empty file fails the
        // extraction and is tried again.
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

TEST(Processes, OneThatOutlivesItsTimeoutIsKilledWithWhatItStarted) {
    if (Platform::is_windows())
        GTEST_SKIP() << "the harness is the Linux one either way";
    Sandbox box;
    ChildSetup setup;
    setup.dir = box.root();
    // The closing `wait` keeps the shell alive beside its background sleep, so the timeout meets
    // two processes, and $! gives the pid of the second.
    Child child({"sh", "-c", "sleep 30 & echo $! > helper; wait"}, setup);
    const pid_t helper = pid_in(box.path("helper"));
    ASSERT_GT(helper, 0);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    // The macro swallows the failure that wait() reports and passes only if there is exactly one,
    // non-fatal, containing this text.
    EXPECT_NONFATAL_FAILURE(status = child.wait(0.2), "still ran after");
    EXPECT_EQ(status, -1);
    // Far below the sleep's 30 seconds, so waiting for it to finish by itself cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(child.running());
    EXPECT_TRUE(ended(helper));
}

TEST(Processes, ARunPastItsTimeoutFailsTheTestAndEnds) {
    if (Platform::is_windows())
        GTEST_SKIP() << "the harness is the Linux one either way";
    Sandbox box;
    RunLimits limits;
    limits.timeout_seconds = 0.3;
    RunResult r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(r = box.run_tool("sh", {"-c", "echo begun; sleep 30"}, limits),
                            "still ran after");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.out, "begun\n");
    // The shell convention for death by a signal: SIGKILL is 9, so 137.
    EXPECT_EQ(r.status, 128 + SIGKILL);
}

TEST(Processes, OneLetGoOfIsKilled) {
    pid_t pid = 0;
    {
        Child child({"sleep", "30"});
        pid = child.pid();
        // Without this, a sleep that never started would also count as ended below.
        ASSERT_TRUE(child.running());
    }
    EXPECT_TRUE(ended(pid));
}

TEST(Processes, AForkedChildPastItsTimeoutIsKilled) {
    const pid_t pid = fork();
    if (pid == 0) {
        sleep(30);
        // The forked copy must not return into the test runner, where it would carry on with the
        // tests as a second process.
        _exit(0);
    }
    int status = 0;
    EXPECT_NONFATAL_FAILURE(status = wait_for_child(pid, 0.2), "still ran after");
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(ended(pid));
}

TEST(Processes, AddressSpaceIsBoundedByDefault) {
    if (!default_address_space())
        GTEST_SKIP() << "the program reserves address space of its own here";
    Sandbox box;
    const RunResult r = box.run_tool("sh", {"-c", "ulimit -v"});
    // ulimit -v prints KiB while the limit is in bytes: 1 GiB, 1073741824, shows as 1048576.
    EXPECT_EQ(r.out, std::to_string(*default_address_space() >> 10) + "\n");
}

// The test program itself: an allocation of gigabytes fails at once and
// says how much it asked for; a program it starts without a limit of its own
// does not inherit the test program's.
TEST(Processes, TheTestProgramsOwnAddressSpaceIsBounded) {
    if (!test_address_space())
        GTEST_SKIP() << "the sanitizers reserve address space of their own";
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &now), 0);
    EXPECT_EQ(now.rlim_cur, *test_address_space());
    // The shift is done in size_t, since 6 << 30 overflows an int; the message checked below must
    // name this number, 6442450944.
    const size_t huge = size_t{6} << 30;
    testing::internal::CaptureStderr();
    std::vector<char> bytes;
    EXPECT_THROW(bytes.assign(huge, 'x'), std::bad_alloc);
    EXPECT_EQ(bytes.size(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("an allocation of " + std::to_string(huge) + " bytes failed"),
              std::string::npos)
        << err;
    ChildSetup setup;
    setup.address_space = std::nullopt;
    Sandbox box;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    setup.out = out[1];
    {
        Child child({"sh", "-c", "ulimit -v"}, setup);
        // The child has its own copy by now. With this one left open, a child that printed nothing
        // would make the read below block instead of returning 0.
        close(out[1]);
        EXPECT_EQ(child.wait(10), 0);
    }
    // Zeroed, and read one byte short, so the text is terminated even if the read fails.
    char shown[64] = {};
    const ssize_t n = read(out[0], shown, sizeof shown - 1);
    close(out[0]);
    // An empty string would also differ from the limit, so the comparison below means something
    // only once output has arrived.
    EXPECT_GT(n, 0);
    EXPECT_NE(std::string(shown), std::to_string(*test_address_space() >> 10) + "\n");
}

}  // namespace
