// End-to-end runs of the built program: a fresh directory per test as the
// output root, standard input at end of file, the whole standard output, the
// exit status and the files left behind.
#pragma once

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
};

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

    // Runs the program with `args` in the root.
    RunResult run(const std::vector<std::string>& args, const RunLimits& limits = {}) const;
    // Runs another program of the build (prepack) with `args` in the root; a
    // Windows program through the runner.
    RunResult run_tool(const std::string& tool, const std::vector<std::string>& args,
                       const RunLimits& limits = {}) const;

  private:
    RunResult spawn(std::vector<std::string> argv, const RunLimits& limits) const;

    std::string base_;
    std::string root_;
    std::map<std::string, std::string> inputs_;
    std::vector<std::string> fixtures_;  // what the platform needs in the root, left out of tree()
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
