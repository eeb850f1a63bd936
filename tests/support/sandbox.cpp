#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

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
    std::string templ = (fs::temp_directory_path() / "quarnix-test-XXXXXX").string();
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
    // sanitizer's report or a crash.
    if (!r.err.empty())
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
    std::vector<char*> argv;
    for (std::string& a : argv_s)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    // Everything the child needs is made before the fork: it only makes calls.
    const std::string start = limits.start_dir ? path(*limits.start_dir) : root_;
    std::string jobs_env = limits.jobs ? "QUARNIX_JOBS=" + std::to_string(*limits.jobs) : "";
    pid_t pid = fork();
    if (pid == 0) {
        int null_in = open(limits.stdin_from ? limits.stdin_from->c_str() : "/dev/null", O_RDONLY);
        dup2(null_in, 0);
        close(null_in);
        dup2(out_pipe[1], 1);
        if (limits.stdout_to) {
            const int out = open(limits.stdout_to->c_str(), O_WRONLY);
            if (out < 0 || dup2(out, 1) < 0)
                _exit(126);
            close(out);
        }
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (chdir(start.c_str()) != 0)
            _exit(126);
        if (limits.user &&
            (setgroups(0, nullptr) != 0 || setgid(*limits.user) != 0 || setuid(*limits.user) != 0))
            _exit(126);
        if (limits.open_files) {
            struct rlimit rl = {*limits.open_files, *limits.open_files};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (limits.file_size) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {*limits.file_size, *limits.file_size};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (!jobs_env.empty())
            putenv(&jobs_env[0]);
        if (limits.address_space) {
            struct rlimit rl = {*limits.address_space, *limits.address_space};
            setrlimit(RLIMIT_AS, &rl);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult r;
    // Both pipes are read together so that neither can fill up and stall the
    // child. Once the child has ended, what is left is drained without
    // waiting: helpers it started (wine's services) may hold the pipes open.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int status = 0;
    bool ended = false;
    for (int open_fds = 2; open_fds > 0;) {
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            for (struct pollfd& f : fds) {
                if (f.fd >= 0)
                    fcntl(f.fd, F_SETFL, O_NONBLOCK);
            }
        }
        if (!ended && poll(fds, 2, 50) <= 0)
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
    if (!ended)
        waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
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
