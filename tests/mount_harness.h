// The harness of the mount tests: a mount of the program under test that
// cannot take the machine with it. The mount runs under an address-space
// limit, every wait is bounded, a test reads no more than it expects, a
// watchdog ends the mount's process when a test runs too long (which makes
// every operation waiting on the mount fail at once), and the mount is
// always taken down and its process ended: by the test, or, when the test
// program itself is killed, by a reaper that outlives it. Contents are compared
// and shown in a line, never through gtest's diff of long strings.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "quarnix/crc32.h"
#include "sandbox.h"
#include "texts.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What one mount test may take before its mount is ended.
constexpr auto kTestDeadline = std::chrono::seconds(20);
// The mount's process may take this much address space.
constexpr rlim_t kMountAddressSpace = rlim_t{512} << 20;
// The most a test reads of one file: more is a fault, not a reason to read on.
constexpr size_t kMostRead = 16 << 20;

inline bool can_mount() {
    return access("/dev/fuse", R_OK | W_OK) == 0 &&
           std::system("command -v fusermount3 >/dev/null") == 0;
}

#define SKIP_UNLESS_MOUNTABLE()                                                         \
    do {                                                                                \
        if (Platform::is_windows())                                                     \
            GTEST_SKIP() << "pre mount is a Linux command";                             \
        if (!can_mount())                                                               \
            GTEST_SKIP() << "no /dev/fuse or fusermount3 here: nothing can be mounted"; \
    } while (0)

// True when `dir` (absolute, without links) is a mount point: read from
// /proc, which never waits on the mount itself.
inline bool is_mounted(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == dir)
            return true;
    }
    return false;
}

// The entry `e` with the CRC-32 of `data`, its content once extracted.
inline TestEntry checked(TestEntry e, const std::string& data) {
    e.crc =
        quarnix::crc32_update(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return e;
}

inline TestEntry checked_stored(const std::string& path, const std::string& data) {
    return checked(stored(path, data), data);
}

inline TestEntry checked_compressed(const std::string& path, const std::string& data) {
    return checked(compressed(path, data), data);
}

// Takes the mount at `dir` down: unmounted as a user would, and lazily when
// that fails (a file in it still open).
inline void take_down_mount(const std::string& dir) {
    const std::string quiet = " " + dir + " 2>/dev/null";
    if (std::system(("timeout 10 fusermount3 -u" + quiet).c_str()) != 0) {
        const int ignored = std::system(("timeout 10 fusermount3 -uz" + quiet).c_str());
        (void)ignored;
    }
}

enum class Serve { foreground, background };

// `pre mount -f ARGS` in its own process, in `cwd`, its standard error in a
// file; unmounted and ended, whatever happened, when it goes. In the
// background (no -f), the process that serves the mount is the one that the
// program leaves behind, which this process takes as its own child.
class Mount {
  public:
    Mount(const std::vector<std::string>& args, const std::string& mountpoint,
          const std::string& log, const std::string& cwd = "", Serve run = Serve::foreground)
        : mountpoint_(fs::weakly_canonical(mountpoint).string()), log_(log) {
        if (run == Serve::background)
            prctl(PR_SET_CHILD_SUBREAPER, 1);
        pid_ = fork();
        if (pid_ == 0) {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            if (!Platform::is_sanitized()) {
                struct rlimit limit = {kMountAddressSpace, kMountAddressSpace};
                setrlimit(RLIMIT_AS, &limit);
            }
            // Saved seek points beside the log, never in the user's cache.
            const std::string cache = fs::path(log).parent_path().string() + "/cache";
            setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            const int null = open("/dev/null", O_RDWR);
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            std::vector<std::string> words = {PRE_BIN, "mount"};
            if (run == Serve::foreground)
                words.push_back("-f");
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(&w[0]);
            argv.push_back(nullptr);
            execv(PRE_BIN, argv.data());
            _exit(127);
        }
        if (run == Serve::background) {
            launched_ = wait_end();
            pid_ = server();
            status_ = -1;
        }
        start_reaper();
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(lock_);
            if (!done_cv_.wait_until(hold, Clock::now() + kTestDeadline,
                                     [this] { return done_; })) {
                hung_ = true;
                end_process();
                take_down();
            }
        });
    }

    ~Mount() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        done_cv_.notify_all();
        watchdog_.join();
        if (is_mounted(mountpoint_))
            take_down();
        end_process();
        stop_reaper();
        if (hung_)
            ADD_FAILURE() << "the test ran past " << kTestDeadline.count()
                          << " s: its mount was ended";
    }

    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Waits (at most 10 s) until the mount is up; false when it is not,
    // or when its process ended first.
    bool up() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (is_mounted(mountpoint_))
                return true;
            if (exited())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Waits (at most 10 s) for the process to end; its exit status, 128 +
    // the signal that ended it, or -1 when it goes on.
    int wait_end() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!exited() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return status_;
    }

    // Unmounts as a user would; the process's exit status (wait_end).
    int unmount() {
        const int rc = std::system(("timeout 10 fusermount3 -u " + mountpoint_).c_str());
        if (rc != 0)
            return -2;
        return wait_end();
    }

    // In the background: the status the program returned with once the
    // mount was up.
    int launched() const { return launched_; }
    void signal(int sig) {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    bool mounted() const { return is_mounted(mountpoint_); }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(log_); }

  private:
    // The child of this process that serves the mount, or -1.
    static pid_t server() {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream in(e.path() / "stat");
            std::string line;
            std::getline(in, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 1));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == getpid() && line.find("(pre)") != std::string::npos)
                return static_cast<pid_t>(std::stol(name));
        }
        return -1;
    }

    bool exited() {
        if (pid_ <= 0)
            return true;
        if (status_ != -1)
            return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_)
            return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }

    void end_process() {
        std::lock_guard<std::mutex> hold(end_lock_);
        if (exited())
            return;
        kill(pid_, SIGKILL);
        int st = 0;
        if (waitpid(pid_, &st, 0) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    void take_down() { take_down_mount(mountpoint_); }

    // A process of its own session, which outlives this one: when this
    // process ends without saying "done" (killed at a timeout, or crashed),
    // it takes the mount down and ends the mount's process.
    void start_reaper() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        static const char kScript[] =
            "pid=; while read -r word; do [ \"$word\" = done ] && exit 0; pid=$word; done; "
            "if grep -q \" $1 \" /proc/self/mountinfo; then "
            "timeout 10 fusermount3 -u \"$1\" || timeout 10 fusermount3 -uz \"$1\"; fi; "
            "if [ -n \"$pid\" ] && [ /proc/$pid/exe -ef \"$2\" ]; then kill -9 \"$pid\"; fi";
        const char* point = mountpoint_.c_str();
        reaper_ = fork();
        if (reaper_ == 0) {
            setsid();
            dup2(fds[0], 0);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir("/") == 0)
                execl("/bin/sh", "sh", "-c", kScript, "reaper", point, PRE_BIN,
                      static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        if (reaper_ < 0) {
            close(fds[1]);
            return;
        }
        reaper_fd_ = fds[1];
        tell_reaper(std::to_string(pid_) + "\n");
    }

    void tell_reaper(const std::string& line) {
        if (reaper_fd_ >= 0) {
            const ssize_t ignored = write(reaper_fd_, line.data(), line.size());
            (void)ignored;
        }
    }

    void stop_reaper() {
        if (reaper_fd_ < 0)
            return;
        tell_reaper("done\n");
        close(reaper_fd_);
        reaper_fd_ = -1;
        int st = 0;
        waitpid(reaper_, &st, 0);
    }

    std::string mountpoint_;
    std::string log_;
    pid_t pid_ = -1;
    pid_t reaper_ = -1;
    int reaper_fd_ = -1;
    int launched_ = -1;
    std::atomic<int> status_{-1};
    std::thread watchdog_;
    std::mutex lock_;
    std::mutex end_lock_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::atomic<bool> hung_{false};
};

// Reads a whole file through `fd`, at most kMostRead bytes; `*error` the
// errno of the read that failed, 0 at the end.
inline std::string read_all(int fd, int* error) {
    std::string got;
    char buffer[65536];
    *error = 0;
    while (got.size() < kMostRead) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            *error = errno;
            break;
        }
        if (n == 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

inline std::string read_path(const std::string& path, int* error) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        *error = errno;
        return "";
    }
    std::string got = read_all(fd, error);
    close(fd);
    return got;
}

// The tree below `root` as Sandbox::tree() shows one: at most 1,000 names,
// 32 levels deep, and kMostRead bytes of a file.
inline std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end && tree.size() < 1000; it.increment(ec)) {
        if (it.depth() > 32)
            break;
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_directory()) {
            tree[rel + "/"] = "";
        } else {
            int error = 0;
            tree[rel] = read_path(it->path().string(), &error);
            if (error != 0)
                tree[rel] += "(error " + std::to_string(error) + ")";
        }
    }
    if (ec)
        tree["(listing failed)"] = ec.message();
    return tree;
}

// Whether `got` is `expected`, told in a line: where they first differ and
// their sizes, never the bytes (a diff of long texts takes gigabytes).
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                         << " were expected, the first difference at " << at;
}

// A tree with every content over 100 bytes shown by its size and CRC-32, so
// that trees are compared in a line or two.
inline std::map<std::string, std::string> shown(std::map<std::string, std::string> tree) {
    for (auto& [name, content] : tree) {
        if (content.size() > 100) {
            char text[64];
            std::snprintf(
                text, sizeof text, "(%zu bytes, CRC-32 %08X)", content.size(),
                quarnix::crc32_update(0, reinterpret_cast<const unsigned char*>(content.data()),
                                      content.size()));
            content = text;
        }
    }
    return tree;
}

// A sandbox with the archive `t.pre` of `entries` and an empty `mnt`.
struct MountBox {
    explicit MountBox(const std::vector<TestEntry>& entries) {
        box.put("t.pre", build_archive(entries));
        box.make_dir("mnt");
        mnt = fs::canonical(box.path("mnt")).string();
    }
    std::string archive() const { return box.path("t.pre"); }
    std::string log() const { return box.beside("mount.log"); }
    Sandbox box;
    std::string mnt;
};
