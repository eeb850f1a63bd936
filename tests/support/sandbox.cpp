#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "memory_limit.h"

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// QUARNIX_EXE overrides the program under test; QUARNIX_RUNNER, when set, is
// the command that runs it (wine for the Windows build).
std::string program() {
    return env_or("QUARNIX_EXE", QUARNIX_BIN);
}
std::string runner() {
    return env_or("QUARNIX_RUNNER", "");
}
// Under wine: the prefix whose drive C: each sandbox becomes.
std::string wine_prefix() {
    return env_or("QUARNIX_WINEPREFIX", "");
}

// True unless /proc shows that `pid` is not waiting for a pipe (in a read
// or a write of it, or in a poll).
// True when no thread of the process runs and one of them waits for a pipe
// (the pipe may be read on a thread of its own).
bool may_wait_for_pipe(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool waits = false;
    for (const fs::directory_entry& task : fs::directory_iterator(tasks, error)) {
        // The third field of stat is the state: R while it runs.
        std::ifstream stat(task.path() / "stat");
        std::string field;
        for (int i = 0; i < 3 && stat >> field; ++i) {
        }
        if (field == "R")
            return false;
        std::ifstream in(task.path() / "wchan");
        std::string where;
        if (!(in >> where) || where == "0")
            waits = true;  // not told
        else if (where.find("pipe_read") != std::string::npos ||
                 where.find("pipe_write") != std::string::npos ||
                 where.find("poll") != std::string::npos)
            waits = true;
    }
    return waits || error;
}

// True when all that was written to the pipe `fd` has been read from it.
bool drained(int fd) {
    int left = 0;
    return ioctl(fd, FIONREAD, &left) != 0 || left == 0;
}

}  // namespace

bool Platform::is_windows() {
    const std::string p = program();
    return p.size() > 4 && p.compare(p.size() - 4, 4, ".exe") == 0;
}

bool Platform::is_sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

std::string Platform::pause_text() {
    // wine's command interpreter words its PAUSE so, and with standard input
    // at its end it ends no line.
    return is_windows() ? "Press any key to continue... " : "Press any key to continue . . . \n";
}

std::string banner() {
    return "Quarnix v1.0\nWorking...\n";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Sandbox::Sandbox() {
    make(fs::temp_directory_path().string());
}

Sandbox::Sandbox(SharedWith shared) {
    make("/tmp");
    // The root is the user's to write in; the folder above it theirs to
    // enter, and nothing beside the root theirs to change.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root_, fs::perms::all);
    if (!reachable_by_anyone(root_, &shared_error_))
        shared_error_ = "user " + std::to_string(shared.user) + " cannot reach " + shared_error_;
}

void Sandbox::make(const std::string& parent) {
    // The build's tag in every name: the check after the suite finds what a
    // run of this build left, and nothing of another build's run.
    std::string templ = (fs::path(parent) / "quarnix-test-" QUARNIX_TEST_TAG "-XXXXXX").string();
    if (!mkdtemp(&templ[0]))
        throw std::runtime_error("mkdtemp failed");
    base_ = templ;
    root_ = base_ + "/root";
    fs::create_directory(root_);
    const std::string prefix = wine_prefix();
    if (!prefix.empty()) {
        // Drive C: becomes this root, with the prefix's system folders in it
        // so that wine can start; the suite runs one sandbox at a time.
        for (const char* name : {"windows", "users", "ProgramData", "Program Files"}) {
            fs::create_directory_symlink(prefix + "/drive_c/" + name, root_ + "/" + name);
            fixtures_.push_back(name);
        }
        const fs::path link = prefix + "/dosdevices/c:";
        fs::remove(link);
        fs::create_directory_symlink(root_, link);
    }
}

std::string Sandbox::arg(const std::string& rel) const {
    return native_arg(path(rel));
}

std::string native_arg(const std::string& absolute) {
    if (!Platform::is_windows())
        return absolute;
    std::string p = "Z:" + absolute;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Undo any permission a test took away, so that everything can go.
    for (auto it = fs::recursive_directory_iterator(base_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(base_, ec);
}

void Sandbox::put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    inputs_[rel] = content;
}

void Sandbox::make_dir(const std::string& rel) {
    fs::create_directories(fs::path(root_) / rel);
}

std::map<std::string, std::string> Sandbox::tree() const {
    std::map<std::string, std::string> t;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::end(it); ++it) {
        std::string rel = it->path().lexically_relative(root_).generic_string();
        if (std::find(fixtures_.begin(), fixtures_.end(), rel) != fixtures_.end())
            continue;
        if (it->is_directory() && !it->is_symlink()) {
            t[rel + "/"] = "";
            continue;
        }
        std::string content = read_file(it->path().string());
        auto input = inputs_.find(rel);
        if (input != inputs_.end() && input->second == content)
            continue;
        t[rel] = content;
    }
    return t;
}

std::vector<std::string> Sandbox::names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) {
        std::string name = e.path().filename().string();
        if (std::find(fixtures_.begin(), fixtures_.end(), name) == fixtures_.end())
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Sandbox::outside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_)) {
        if (e.path().filename() != "root")
            names.push_back(e.path().filename().string());
    }
    return names;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const RunLimits& limits) const {
    std::vector<std::string> argv_s;
    if (!runner().empty())
        argv_s.push_back(runner());
    argv_s.push_back(program());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    RunResult r = spawn(argv_s, limits);
    // Every message goes to standard output; anything on standard error is a
    // sanitizer's report or a crash (or, for a stop, the pause's own line).
    if (!r.err.empty() && limits.stop_signal == 0)
        ADD_FAILURE() << "standard error was not empty:\n" << r.err;
    return r;
}

RunResult Sandbox::run_tool(const std::string& tool, const std::vector<std::string>& args,
                            const RunLimits& limits) const {
    std::vector<std::string> argv_s;
    if (tool.size() > 4 && tool.compare(tool.size() - 4, 4, ".exe") == 0 && !runner().empty())
        argv_s.push_back(runner());
    argv_s.push_back(tool);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    return spawn(argv_s, limits);
}

RunResult Sandbox::spawn(std::vector<std::string> argv_s, const RunLimits& limits) const {
    const bool through_runner = !runner().empty() && argv_s[0] == runner();
    if (limits.user && !through_runner) {
        const std::string reachable = reachable_program(argv_s[0]);
        if (reachable.empty())
            ADD_FAILURE() << "no copy of " << argv_s[0] << " that user " << *limits.user
                          << " can run";
        else
            argv_s[0] = reachable;
    }
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (limits.stdin_bytes && pipe2(in_pipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    // A program that ends before it has read all it is fed must not end the
    // suite by SIGPIPE.
    if (limits.stdin_bytes)
        std::signal(SIGPIPE, SIG_IGN);
    const std::string stop_file = limits.stop_when_exists ? path(*limits.stop_when_exists) : "";
    ChildSetup setup;
    setup.dir = limits.start_dir ? path(*limits.start_dir) : root_;
    int in = -1, out = -1;
    if (limits.stdin_from) {
        in = open(limits.stdin_from->c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            ADD_FAILURE() << "cannot open " << *limits.stdin_from;
    }
    if (limits.stdout_to) {
        out = open(limits.stdout_to->c_str(), O_WRONLY | O_CLOEXEC);
        if (out < 0)
            ADD_FAILURE() << "cannot open " << *limits.stdout_to;
    }
    setup.in = in_pipe[0] >= 0 ? in_pipe[0] : in;
    setup.out = out >= 0 ? out : out_pipe[1];
    setup.err = err_pipe[1];
    if (limits.address_space)
        setup.address_space = limits.address_space;
    else if (through_runner)
        setup.address_space.reset();
    setup.user = limits.user;
    setup.file_size = limits.file_size;
    setup.open_files = limits.open_files;
    if (limits.jobs)
        setup.env.push_back("QUARNIX_JOBS=" + std::to_string(*limits.jobs));
    for (const std::string& setting : limits.environment)
        setup.env.push_back(setting);
    setup.end_group_on_exit = !through_runner;
    setup.ignored_signals = limits.ignored_signals;
    Child child(argv_s, setup);
    for (int fd : {in, out, out_pipe[1], err_pipe[1], in_pipe[0]}) {
        if (fd >= 0)
            close(fd);
    }
    size_t fed = 0;
    if (in_pipe[1] >= 0)
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    bool stop_sent = false;
    std::chrono::steady_clock::time_point last_sent;
    RunResult r;
    // Both pipes are read together so that neither can fill up and stall the
    // child. Once the child has ended, what is left is drained without
    // waiting: helpers it started (wine's services) may hold the pipes open.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    double timeout = limits.timeout_seconds ? *limits.timeout_seconds : 60.0;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
    bool ended = false;
    for (int open_fds = 2; open_fds > 0;) {
        if (!ended && !child.running())
            ended = true;
        if (!ended && std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << argv_s[0] << " still ran after " << timeout << " s: killed";
            child.kill();
            ended = true;
        }
        if (ended) {
            for (struct pollfd& f : fds) {
                if (f.fd >= 0)
                    fcntl(f.fd, F_SETFL, O_NONBLOCK);
            }
        }
        if (!ended && in_pipe[1] >= 0 && fed < limits.stdin_bytes->size()) {
            const ssize_t n = write(in_pipe[1], limits.stdin_bytes->data() + fed,
                                    limits.stdin_bytes->size() - fed);
            if (n > 0)
                fed += static_cast<size_t>(n);
            if (fed == limits.stdin_bytes->size() && limits.close_stdin_when_fed) {
                close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
        if (!ended && limits.stop_signal != 0 && !stop_sent &&
            (r.err.find("paused after") != std::string::npos ||
             (!stop_file.empty() && fs::exists(stop_file) &&
              (in_pipe[1] < 0 || (fed == limits.stdin_bytes->size() && drained(in_pipe[1]))) &&
              may_wait_for_pipe(child.pid())))) {
            if (limits.first_signal != 0)
                child.signal(limits.first_signal);
            child.signal(limits.stop_signal);
            stop_sent = true;
            last_sent = std::chrono::steady_clock::now();
            timeout = 5.0;
            deadline = last_sent + std::chrono::seconds(5);
        } else if (!ended && stop_sent &&
                   std::chrono::steady_clock::now() - last_sent > std::chrono::milliseconds(250)) {
            // Sent again until the program ends: a sanitizer's runtime may
            // hold a signal that reached one of its own threads, and a
            // program takes only the first stop.
            child.signal(limits.stop_signal);
            last_sent = std::chrono::steady_clock::now();
        }
        if (!ended && poll(fds, 2, limits.stop_signal || in_pipe[1] >= 0 ? 5 : 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0)
                continue;
            if (!ended && !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || ended || (errno != EAGAIN && errno != EINTR)) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    r.status = child.wait(timeout);
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    return r;
}

std::optional<uint64_t> default_address_space() {
    if (Platform::is_sanitized() || !runner().empty())
        return std::nullopt;
    return uint64_t{4} << 30;
}

Child::Child(const std::vector<std::string>& argv_in, const ChildSetup& setup) {
    std::vector<std::string> argv_s = argv_in;
    std::vector<char*> argv;
    for (std::string& a : argv_s)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = setup.env;
    const pid_t parent = getpid();
    // Everything the child needs is made before the fork: it only makes calls.
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        for (int sig : setup.ignored_signals)
            std::signal(sig, SIG_IGN);
        const int null = open("/dev/null", O_RDWR);
        const int streams[3] = {setup.in, setup.out, setup.err};
        for (int i = 0; i < 3; ++i)
            dup2(streams[i] >= 0 ? streams[i] : null, i);
        if (null > 2)
            close(null);
        if (!setup.dir.empty() && chdir(setup.dir.c_str()) != 0)
            _exit(126);
        if (setup.user &&
            (setgroups(0, nullptr) != 0 || setgid(*setup.user) != 0 || setuid(*setup.user) != 0))
            _exit(126);
#ifdef __linux__
        // Set after the change of user, which clears it; a test process that
        // died before this point leaves the child to end here.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
#endif
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (setup.open_files) {
            struct rlimit rl = {*setup.open_files, *setup.open_files};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (setup.file_size) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {*setup.file_size, *setup.file_size};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        for (std::string& e : env)
            putenv(&e[0]);
        if (setup.address_space) {
            struct rlimit rl = {*setup.address_space, *setup.address_space};
            setrlimit(RLIMIT_AS, &rl);
        } else {
            restore_started_address_space();
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid_ > 0) {
        // Set on both sides, so that the group exists before either goes on.
        setpgid(pid_, pid_);
        end_group_ = setup.end_group_on_exit;
    }
}

Child::~Child() {
    kill();
}

bool Child::running() {
    if (pid_ <= 0)
        return false;
    siginfo_t info = {};
    // Seen ended but not yet reaped, so that its group id stays its own
    // while what it left in the group is killed.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    if (info.si_pid == 0)
        return true;
    if (end_group_)
        ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
}

void Child::signal(int sig) {
    if (pid_ > 0)
        ::kill(pid_, sig);
}

int Child::wait(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "process " << pid_ << " still ran after " << seconds << " s: killed";
            kill();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

int Child::kill() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }
    return status_;
}

int wait_for_child(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "process " << pid << " still ran after " << seconds << " s: killed";
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

bool reachable_by_anyone(const std::string& path, std::string* why) {
    fs::path p = fs::absolute(path);
    for (;;) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
            if (why)
                *why = p.string();
            return false;
        }
        if (p == p.root_path() || p.parent_path() == p)
            return true;
        p = p.parent_path();
    }
}

namespace {

// The folder of the copies reachable_program makes, removed when the test
// process ends.
struct CopiesFolder {
    std::mutex lock;
    std::string path;
    ~CopiesFolder() {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

}  // namespace

std::string reachable_program(const std::string& path) {
    if (reachable_by_anyone(path))
        return path;
    static CopiesFolder copies;
    std::lock_guard<std::mutex> hold(copies.lock);
    std::error_code ec;
    if (copies.path.empty()) {
        std::string templ = "/tmp/quarnix-programs-XXXXXX";
        if (!mkdtemp(&templ[0]))
            return "";
        copies.path = templ;
        fs::permissions(copies.path,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        ec);
    }
    const std::string copy = copies.path + "/" + fs::path(path).filename().string();
    if (!fs::exists(copy) && !fs::copy_file(path, copy, ec))
        return "";
    fs::permissions(copy,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    return reachable_by_anyone(copy) ? copy : "";
}

std::string archive_line(const std::string& path) {
    return "PRE File: " + path + "\n";
}

std::string file_lines(const std::string& path, uint32_t crc) {
    char crc_line[32];
    std::snprintf(crc_line, sizeof crc_line, "\t\t-CRC: 0x%08X\n", crc);
    return "\t-File: " + path + "\n" + crc_line;
}

std::string stored_lines(uint32_t size) {
    return "\t\t-Uncompressed\n\t\t-Size: " + std::to_string(size) + " bytes\n";
}

std::string compressed_lines(uint32_t compressed, uint32_t uncompressed, const std::string& ratio) {
    return "\t\t-Compressed size: " + std::to_string(compressed) + " bytes\n" +
           "\t\t-Uncompressed size: " + std::to_string(uncompressed) + " bytes\n" +
           "\t\t-Ratio: " + ratio + "\n";
}

int status_for(const std::string& listing) {
    for (const char* failure :
         {"\tCould not", "\tThis file is too large", "\tNot a PRE archive", "\tDamaged archive",
          "-Unsafe path", "-Could not", "-Not enough memory", "-Compressed data ended early",
          "Could not enter output directory", "\tNot extracted"}) {
        if (listing.find(failure) != std::string::npos)
            return 2;
    }
    return 0;
}
