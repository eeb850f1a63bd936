// End-to-end runs of the built program: a fresh directory per test as the
// output root, standard input at end of file, the whole standard output, the
// exit status and the files left behind. Every process a test starts ends
// with the test: in bounded time and memory, killed with whatever it started
// when the test is done with it or fails midway.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunResult {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status = -1;  // the exit status, or 128 + signal number
};

struct RunLimits {
    std::optional<uint64_t> file_size;      // RLIMIT_FSIZE, with SIGXFSZ ignored
    std::optional<uint64_t> address_space;  // RLIMIT_AS
    std::optional<std::string> start_dir;   // where to start, below the root; default the root
    std::optional<int> jobs;                // QUARNIX_JOBS; default as the test's environment
    std::optional<uint64_t> open_files;     // RLIMIT_NOFILE
    std::optional<std::string> stdout_to;   // a file to write standard output to instead
    std::optional<unsigned> user;           // run as this user (and group) id; needs root
    std::optional<std::string> stdin_from;  // a file to read standard input from instead
    // Killed (with a test failure) when it runs longer than this; default 60 s.
    std::optional<double> timeout_seconds;
    std::vector<std::string> environment;  // more NAME=VALUE settings
    // Standard input as a pipe that is fed these bytes and stays open until
    // the program ends, or (close_stdin_when_fed) ends once they are read.
    std::optional<std::string> stdin_bytes;
    bool close_stdin_when_fed = false;
    // A stop: this signal is sent once standard error says "paused after"
    // (QUARNIX_TEST_PAUSE_AFTER in `environment`) or, where stop_when_exists
    // is given, once that path below the root exists, all of stdin_bytes is
    // read and (where /proc tells) the program waits for a pipe. A program
    // that has not ended 5 s later is killed.
    int stop_signal = 0;
    int first_signal = 0;  // sent just before stop_signal
    std::optional<std::string> stop_when_exists;
    std::vector<int> ignored_signals;  // ignored when it starts, as nohup does
};

// The address space a started process gets unless a test says otherwise:
// enough for every run of the suite, little enough that a runaway fails
// fast instead of taking the machine. None where the program reserves
// address space of its own (sanitizers, wine).
std::optional<uint64_t> default_address_space();

// How a Child starts: where, its standard streams (descriptors of the test
// process, duplicated; -1 for /dev/null) and its limits.
struct ChildSetup {
    std::string dir;  // where it starts; empty: where the test runs
    int in = -1, out = -1, err = -1;
    std::optional<uint64_t> address_space = default_address_space();  // RLIMIT_AS
    std::optional<unsigned> user;        // run as this user (and group) id; needs root
    std::optional<uint64_t> file_size;   // RLIMIT_FSIZE, with SIGXFSZ ignored
    std::optional<uint64_t> open_files;  // RLIMIT_NOFILE
    std::vector<std::string> env;        // NAME=VALUE set on top of the test's environment
    // What it started and left behind in its group is killed when it ends
    // too; not for runners whose helpers outlive them on purpose (wine).
    bool end_group_on_exit = true;
    std::vector<int> ignored_signals;  // ignored when it starts, as nohup does
};

// A process started for a test, in a process group of its own. Whatever
// happens to the test, it does not outlive it: the destructor kills the
// group and reaps it, and the kernel kills it when the test process dies.
class Child {
  public:
    // Starts `argv` (argv[0] found in PATH when it has no "/"); running()
    // is false when it could not be started.
    Child(const std::vector<std::string>& argv, const ChildSetup& setup = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // True until it has ended and been reaped.
    bool running();
    // Sends `sig` to it alone.
    void signal(int sig);
    // Waits up to `seconds` for it to end and returns its exit status or 128
    // + the signal that ended it; when it is still running then, kills its
    // group, adds a test failure and returns -1.
    int wait(double seconds);
    // Kills the whole group and reaps it; what wait() then returns.
    int kill();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool end_group_ = true;
};

// Waits up to `seconds` for the forked child `pid` to end and returns its
// wait status (as waitpid gives it); when it is still running then, kills
// it, adds a test failure and returns -1. For children that run the test's
// own code after fork() rather than a program.
int wait_for_child(pid_t pid, double seconds);

// A copy of the program at `path` that any user can run (in a folder of its
// own below /tmp, made once per test process), or `path` itself where any
// user can reach it already; empty when no copy can be made.
std::string reachable_program(const std::string& path);

// True when `path` and every directory above it may be searched by any
// user; else false with `*why` saying which may not.
bool reachable_by_anyone(const std::string& path, std::string* why = nullptr);

// The platform's differences that the end-to-end suite has to know, all here.
struct Platform {
    // What the final pause prints.
    static std::string pause_text();
    // True when the program under test is the Windows build.
    static bool is_windows();
    // True when the output root starts at drive C:, which the suite maps to
    // each sandbox's root; elsewhere it starts where the program is started.
    static bool starts_at_drive_c() { return is_windows(); }
    // True when file names that differ only in case name the same file.
    static bool case_insensitive_names() { return is_windows(); }
    // True when the program's start-up expands wildcards in its arguments.
    static bool expands_wildcards() { return is_windows(); }
    // True when the program under test reserves address space of its own
    // (sanitizer builds), so that address-space limits do not apply.
    static bool is_sanitized();
};

// The lines every run with arguments begins with.
std::string banner();

class Sandbox {
  public:
    Sandbox();
    // A sandbox that the unprivileged `user` can work in: made below /tmp
    // (whatever TMPDIR says), its folders open to it. shared_error() says
    // why it could not be, and the test then skips.
    struct SharedWith {
        unsigned user;
    };
    explicit Sandbox(SharedWith shared);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The output root, where the program starts; absolute.
    const std::string& root() const { return root_; }
    // `rel` beside the output root, outside it.
    std::string beside(const std::string& rel) const { return base_ + "/" + rel; }
    // `rel` below the output root.
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    // The same absolute path as the program under test takes it on its
    // command line (a drive path under wine).
    std::string arg(const std::string& rel) const;

    // Writes an input file below the root; inputs left unchanged are not part of tree().
    void put(const std::string& rel, const std::string& content);
    void make_dir(const std::string& rel);

    // Every file and directory below the root that is not an unchanged input:
    // files map to their content, directories (with a trailing "/") to "".
    std::map<std::string, std::string> tree() const;
    // The names in the root itself, without reading anything.
    std::vector<std::string> names() const;
    // Whatever exists beside the root in the sandbox: must stay empty unless
    // the test put it there.
    std::vector<std::string> outside() const;
    // Empty, or why a sandbox made SharedWith a user is out of its reach.
    const std::string& shared_error() const { return shared_error_; }

    // Runs the program with `args` in the root.
    RunResult run(const std::vector<std::string>& args, const RunLimits& limits = {}) const;
    // Runs another program of the build (prepack) with `args` in the root; a
    // Windows program through the runner.
    RunResult run_tool(const std::string& tool, const std::vector<std::string>& args,
                       const RunLimits& limits = {}) const;

  private:
    void make(const std::string& parent);
    RunResult spawn(std::vector<std::string> argv, const RunLimits& limits) const;

    std::string base_;
    std::string root_;
    std::map<std::string, std::string> inputs_;
    std::vector<std::string> fixtures_;  // what the platform needs in the root, left out of tree()
    std::string shared_error_;
};

// An absolute path as the program under test takes it (a drive path under wine).
std::string native_arg(const std::string& absolute);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Listing lines, as the program prints them.
std::string archive_line(const std::string& path);
std::string file_lines(const std::string& path, uint32_t crc = 0);
std::string stored_lines(uint32_t size);
std::string compressed_lines(uint32_t compressed, uint32_t uncompressed, const std::string& ratio);

// The exit status a run that printed `listing` ends with: 2 when any line
// says that something could not be listed or written, 0 otherwise.
int status_for(const std::string& listing);
