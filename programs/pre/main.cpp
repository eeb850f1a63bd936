// pre: the command for people and scripts — list, test, extract, cat and
// create PRE archives, in the manner of tar and zstd.
#include <getopt.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "members.h"
#ifdef QUARNIX_HAVE_MOUNT
#include "mount.h"
#endif
#include "pack_command.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"

using quarnix::Archive;
using quarnix::Entry;
using quarnix::Status;

namespace {

const char kUsage[] =
    "Usage: pre COMMAND [OPTION]... ARCHIVE [MEMBER]...\n"
    "List, test, extract and create PRE archives. ARCHIVE \"-\" is standard input\n"
    "(standard output for create), read once, front to back.\n"
    "\n"
    "Commands:\n"
    "  list [--json] ARCHIVE        one line per entry: size, method, packed size,\n"
    "                               space saved, CRC-32, path; then the totals\n"
    "  test ARCHIVE...              decode every entry, check its size and CRC-32\n"
    "  extract [-C DIR] [-k] [--strip-components N] ARCHIVE [MEMBER]...\n"
    "                               extract the entries (or the MEMBERs) below DIR\n"
    "  cat ARCHIVE MEMBER...        write the members' bytes to standard output\n"
    "  create [OPTION]... ARCHIVE DIR\n"
    "                               pack DIR, as prepack does (see pre create --help)\n"
#ifdef QUARNIX_HAVE_MOUNT
    "  mount [-f] [-o OPTIONS] ARCHIVE MOUNTPOINT\n"
    "                               the archive as a read-only file system; end it\n"
    "                               with fusermount3 -u MOUNTPOINT\n"
#else
    "  (mount: a Linux command with libfuse 3, left out of this build)\n"
#endif
    "\n"
    "Options:\n"
    "  -C, --directory DIR          extract below DIR (default: the working directory)\n"
    "  -k, --keep-old-files         leave files that exist as they are, and say so\n"
    "      --strip-components N     drop the first N directories of each path\n"
    "      --json                   list as a JSON array\n"
    "  -f, --foreground             mount: stay in the foreground until unmounted\n"
    "  -o OPTIONS                   mount: more mount options, as mount(8) takes them\n"
    "  -j, --jobs N                 threads that decode at once (default: one per\n"
    "                               processor)\n"
    "  -q, --quiet                  no progress line\n"
    "  -v, --verbose                name each entry as it is extracted or tested\n"
    "  -h, --help                   show this help and exit\n"
    "  -V, --version                show the version and exit\n"
    "\n"
    "A MEMBER is a path (\"/\" or \"\\\" between directories), which also selects\n"
    "everything below it, or a pattern with *, ? and [...] matched against whole\n"
    "paths with \"/\" between their components. Exit status: 0 all went well, 1 some\n"
    "entries failed, were refused or were not found, 2 the archive cannot be used\n"
    "or the command line is wrong.\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "pre: %s\nTry 'pre --help' for more information.\n", message.c_str());
    return 2;
}

struct Options {
    bool json = false;
    bool foreground = false;
    std::string mount_options;
    bool keep = false;
    bool quiet = false;
    bool verbose = false;
    int jobs = 0;
    int strip = 0;
    std::string directory;
    std::vector<std::string> operands;
};

enum LongOnly { kJson = 256, kStrip };

const struct option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"foreground", no_argument, nullptr, 'f'},
    {"strip-components", required_argument, nullptr, kStrip},
    {"directory", required_argument, nullptr, 'C'},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

bool parse_number(const char* text, int low, int high, int* value) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n < low || n > high)
        return false;
    *value = static_cast<int>(n);
    return true;
}

// Parses the options of every command but create; returns -1 to go on, or
// the exit status.
int parse_options(int argc, char** argv, const std::string& command, Options* o) {
    opterr = 0;
    optind = 1;
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, ":C:kj:qvhVfo:", kLongOptions, nullptr);
        if (c == -1)
            break;
        if (c == 'h') {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (c == 'V') {
            std::printf("pre %s\n", QUARNIX_VERSION);
            return 0;
        } else if (c == 'f' && command == "mount") {
            o->foreground = true;
        } else if (c == 'o' && command == "mount") {
            o->mount_options += (o->mount_options.empty() ? "" : ",") + std::string(optarg);
        } else if (c == kJson && command == "list") {
            o->json = true;
        } else if (c == 'C' && command == "extract") {
            o->directory = optarg;
        } else if (c == 'k' && command == "extract") {
            o->keep = true;
        } else if (c == kStrip && command == "extract") {
            if (!parse_number(optarg, 0, 1 << 20, &o->strip))
                return usage_error("--strip-components takes a whole number, not " +
                                   std::string(optarg));
        } else if (c == 'j') {
            if (!parse_number(optarg, 1, 256, &o->jobs))
                return usage_error("--jobs takes a number from 1 to 256");
        } else if (c == 'q') {
            o->quiet = true;
        } else if (c == 'v') {
            o->verbose = true;
        } else if (c == ':') {
            return usage_error(std::string("option needs a value: ") + argv[optind - 1]);
        } else {
            const int at = optind > previous ? optind - 1 : previous;
            return usage_error(command + " takes no option " +
                               (optopt > 0 && optopt < 256
                                    ? std::string("-") + static_cast<char>(optopt)
                                    : std::string(argv[at])));
        }
    }
    for (int i = optind; i < argc; ++i)
        o->operands.push_back(argv[i]);
    return -1;
}

// One status line on standard error while long work goes on: entries and
// bytes done, rewritten at most ten times a second, shown only on a terminal,
// only after the first second, and never with -q or -v. Any message finishes
// it first.
class Progress {
  public:
    explicit Progress(bool wanted)
        : shown_(wanted && quarnix::platform_stderr_is_terminal()),
          start_(quarnix::platform_milliseconds()),
          last_(start_) {}
    ~Progress() { end(); }
    void done(uint64_t bytes) {
        ++entries_;
        bytes_ += bytes;
        if (!shown_)
            return;
        const uint64_t now = quarnix::platform_milliseconds();
        if (now - start_ >= 1000 && now - last_ >= 100) {
            last_ = now;
            std::fprintf(stderr, "\rpre: %llu entries, %.1f MB   ",
                         static_cast<unsigned long long>(entries_),
                         static_cast<double>(bytes_) / 1e6);
            std::fflush(stderr);
            drawn_ = true;
        }
    }
    void end() {
        if (drawn_)
            std::fputc('\n', stderr);
        drawn_ = false;
    }

  private:
    bool shown_;
    bool drawn_ = false;
    uint64_t start_, last_;
    uint64_t entries_ = 0, bytes_ = 0;
};

Progress* progress = nullptr;  // the run's, if any

// A message "pre: WHAT: reason" on standard error.
void say(const std::string& what, const std::string& reason) {
    if (progress)
        progress->end();
    std::fprintf(stderr, "pre: %s: %s\n", what.c_str(), reason.c_str());
}

// Opens ARCHIVE ("-": standard input, read once). Null after a message.
std::unique_ptr<Archive> open_archive(const std::string& name) {
    if (name == "-") {
        quarnix::PlatformFile* in = quarnix::platform_stdin();
        std::unique_ptr<Archive> archive =
            in ? Archive::from_reader([in](unsigned char* buffer, size_t size) {
                return quarnix::platform_read(in, buffer, size);
            })
               : nullptr;
        if (!archive)
            say(name, quarnix::status_text(Status::no_memory));
        return archive;
    }
    Status status = Status::ok;
    std::unique_ptr<Archive> archive = Archive::open(name, &status);
    if (!archive) {
        const std::string system = quarnix::platform_error_text();
        say(name, status == Status::cannot_open && !system.empty() ? system
                                                                   : quarnix::status_text(status));
    }
    return archive;
}

// What a walk that ended early says, with the entry's offset where it helps.
std::string end_text(Status status, uint64_t offset) {
    std::string text = quarnix::status_text(status);
    if (status == Status::damaged || status == Status::path_not_terminated)
        text += " (the entry at offset " + std::to_string(offset) + ")";
    return text;
}

// A name as a terminal may be shown it: control bytes as cat -v shows them.
std::string shown(const std::string& name) {
    std::string out;
    for (const unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += static_cast<char>(c == 0x7F ? '?' : c + '@');
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A JSON string of a name's bytes: UTF-8 where they are valid, each other
// byte as the code point of its value, so every name survives.
std::string json_string(const std::string& name) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    for (size_t i = 0; i < n;) {
        const size_t length = utf8_sequence(p + i, n - i);
        if (length > 1) {
            out.append(name, i, length);
            i += length;
            continue;
        }
        const unsigned char c = p[i++];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out + "\"";
}

// The space an entry saves, in whole percent, as unzip shows it.
std::string saved(uint64_t size, uint64_t packed) {
    if (size == 0)
        return "0%";
    const int64_t percent = (static_cast<int64_t>(size) - static_cast<int64_t>(packed)) * 100 /
                            static_cast<int64_t>(size);
    return std::to_string(percent) + "%";
}

int list(const Options& o) {
    if (o.operands.size() != 1)
        return usage_error("list takes one ARCHIVE");
    const std::string& name = o.operands[0];
    const std::unique_ptr<Archive> archive = open_archive(name);
    if (!archive)
        return 2;
    uint64_t entries = 0, total = 0, packed_total = 0;
    if (o.json)
        std::fputs("[", stdout);
    else
        std::printf("%10s  %-6s  %10s  %4s  %-8s  %s\n%s\n", "Length", "Method", "Size", "Cmpr",
                    "CRC-32", "Name", "----------  ------  ----------  ----  --------  ----");
    uint64_t ended_at = 0;
    const Status status = archive->for_each_entry(
        [&](const Entry& e) {
            const uint64_t packed = e.compressed_size ? e.compressed_size : e.size;
            const std::string path =
                e.path_length <= quarnix::kMostHeldPath ? e.path : "(a path too long to show)";
            if (o.json) {
                std::printf("%s\n  {\"path\": %s, \"size\": %" PRIu32
                            ", \"compressed_size\": %" PRIu32 ", \"crc\": %" PRIu32
                            ", \"offset\": %" PRIu64 "}",
                            entries ? "," : "", json_string(path).c_str(), e.size,
                            e.compressed_size, e.crc, e.offset);
            } else {
                std::printf("%10" PRIu32 "  %-6s  %10" PRIu64 "  %4s  %08" PRIx32 "  %s\n", e.size,
                            e.compressed_size ? "LZSS" : "Stored", packed,
                            saved(e.size, packed).c_str(), e.crc, shown(path).c_str());
            }
            ++entries;
            total += e.size;
            packed_total += packed;
            return true;
        },
        &ended_at);
    if (o.json) {
        std::fputs(entries ? "\n]\n" : "]\n", stdout);
    } else {
        std::printf("----------          ----------  ----            ----\n");
        std::printf("%10" PRIu64 "          %10" PRIu64 "  %4s            %" PRIu64 " %s\n", total,
                    packed_total, saved(total, packed_total).c_str(), entries,
                    entries == 1 ? "entry" : "entries");
    }
    if (std::fflush(stdout) != 0) {
        say("standard output", "write failed");
        return 2;
    }
    if (status != Status::ok) {
        say(name, end_text(status, ended_at));
        return 2;
    }
    return 0;
}

// One entry checked: its content decoded, its size and CRC-32 compared.
struct Checked {
    Status status = Status::ok;
    uint32_t crc = 0;
};

Checked check(const Archive& archive, const Entry& e) {
    Checked c;
    c.status = archive.read(e, [&](const unsigned char* data, size_t size) {
        c.crc = quarnix::crc32_update(c.crc, data, size);
        return true;
    });
    return c;
}

// Reports one tested entry; returns false when it is bad.
bool report_checked(const Options& o, const std::string& name, const Entry& e, const Checked& c) {
    if (progress)
        progress->done(e.size);
    const std::string what = name + ": " + shown(e.path);
    if (c.status != Status::ok) {
        say(what, quarnix::status_text(c.status));
        return false;
    }
    if (c.crc != e.crc) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "CRC-32 mismatch (stored %08" PRIx32 ", computed %08" PRIx32 ")", e.crc,
                      c.crc);
        say(what, text);
        return false;
    }
    if (o.verbose)
        std::printf("%s: ok\n", shown(e.path).c_str());
    return true;
}

int test_archive(const Options& o, const std::string& name) {
    const std::unique_ptr<Archive> archive = open_archive(name);
    if (!archive)
        return 2;
    bool bad = false;
    uint64_t ended_at = 0;
    Status status;
    if (name == "-" || o.jobs == 1) {
        // Front to back, each entry as the walk meets it.
        status = archive->for_each_entry(
            [&](const Entry& e) {
                bad = !report_checked(o, name, e, check(*archive, e)) || bad;
                return true;
            },
            &ended_at);
    } else {
        std::vector<Entry> entries;
        status = archive->for_each_entry(
            [&](const Entry& e) {
                entries.push_back(e);
                return true;
            },
            &ended_at);
        std::vector<Checked> results(entries.size());
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next++) < entries.size();)
                results[i] = check(*archive, entries[i]);
        };
        const unsigned processors = std::thread::hardware_concurrency();
        const size_t threads = o.jobs > 0 ? o.jobs : processors > 0 ? processors : 1;
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads && t < entries.size(); ++t) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
        for (std::thread& t : pool)
            t.join();
        for (size_t i = 0; i < entries.size(); ++i)
            bad = !report_checked(o, name, entries[i], results[i]) || bad;
    }
    if (status != Status::ok) {
        say(name, end_text(status, ended_at));
        return 2;
    }
    return bad ? 1 : 0;
}

int test(const Options& o) {
    if (o.operands.empty())
        return usage_error("test takes at least one ARCHIVE");
    int worst = 0;
    for (const std::string& name : o.operands) {
        const int status = test_archive(o, name);
        worst = status > worst ? status : worst;
    }
    return worst;
}

// Names the members that matched no entry; returns whether any did not.
bool report_unmatched(const std::string& name, const Members& members) {
    bool missing = false;
    for (const std::string& member : members.unmatched()) {
        say(name + ": " + member, "not found in the archive");
        missing = true;
    }
    return missing;
}

int extract(const Options& o) {
    if (o.operands.empty())
        return usage_error("extract takes an ARCHIVE and any MEMBERs");
    const std::string& name = o.operands[0];
    const std::string root = o.directory.empty() ? "." : o.directory;
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) {
        say(root, "no such directory");
        return 2;
    }
    const std::unique_ptr<Archive> archive = open_archive(name);
    if (!archive)
        return 2;
    Members members(std::vector<std::string>(o.operands.begin() + 1, o.operands.end()));
    quarnix::ExtractOptions options;
    options.jobs = o.jobs;
    options.keep_existing = o.keep;
    options.strip_components = o.strip;
    if (!members.empty())
        options.select = [&](const Entry& e) { return members.match(e.path); };
    bool failed = false;
    bool unusable = false;
    options.on_entry = [&](const Entry& e, const quarnix::EntryResult& r) {
        if (progress)
            progress->done(e.size);
        const std::string what = name + ": " + shown(e.path);
        if (r.status == Status::ok) {
            if (o.verbose)
                std::printf("%s\n", shown(e.path).c_str());
        } else if (r.status == Status::exists) {
            say(what, "exists, kept as it is");
        } else {
            say(what, r.status == Status::unsafe_path ? "unsafe path, not extracted"
                                                      : quarnix::status_text(r.status));
            failed = true;
            unusable = unusable || r.status == Status::read_failed;
        }
    };
    options.on_end = [&](Status status, uint64_t offset) {
        say(name, end_text(status, offset));
        unusable = true;
    };
    quarnix::extract(*archive, root, options);
    const bool missing = report_unmatched(name, members);
    if (std::fflush(stdout) != 0)
        unusable = true;
    return unusable ? 2 : failed || missing ? 1 : 0;
}

int cat(const Options& o) {
    if (o.operands.size() < 2)
        return usage_error("cat takes an ARCHIVE and at least one MEMBER");
    const std::string& name = o.operands[0];
    const std::unique_ptr<Archive> archive = open_archive(name);
    if (!archive)
        return 2;
    Members members(std::vector<std::string>(o.operands.begin() + 1, o.operands.end()));
    quarnix::PlatformFile* out = quarnix::platform_stdout();
    bool failed = false, write_failed = false;
    uint64_t ended_at = 0;
    const Status status = archive->for_each_entry(
        [&](const Entry& e) {
            if (!members.match(e.path))
                return true;
            const Status read = archive->read(e, [&](const unsigned char* data, size_t size) {
                write_failed = !quarnix::platform_write(out, data, size);
                return !write_failed;
            });
            if (write_failed)
                return false;
            if (read != Status::ok) {
                say(name + ": " + shown(e.path), quarnix::status_text(read));
                failed = true;
            }
            return true;
        },
        &ended_at);
    if (write_failed) {
        say("standard output", "write failed");
        return 2;
    }
    if (status != Status::ok) {
        say(name, end_text(status, ended_at));
        return 2;
    }
    const bool missing = report_unmatched(name, members);
    return failed || missing ? 1 : 0;
}

int pre_main(int argc, char** argv) {
    if (argc < 2)
        return usage_error("needs a COMMAND");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "-V" || command == "--version") {
        std::printf("pre %s\n", QUARNIX_VERSION);
        return 0;
    }
    if (command == "create")
        return pack_command(argc - 1, argv + 1, "pre", "pre create");
#ifndef QUARNIX_HAVE_MOUNT
    if (command == "mount")
        return usage_error("mount is a Linux command with libfuse 3, left out of this build");
#endif
    if (command != "list" && command != "test" && command != "extract" && command != "cat" &&
        command != "mount")
        return usage_error("unknown command '" + command + "'");
    Options o;
    const int parsed = parse_options(argc - 1, argv + 1, command, &o);
    if (parsed >= 0)
        return parsed;
    Progress shown_progress(!o.quiet && !o.verbose && (command == "test" || command == "extract"));
    progress = &shown_progress;
    if (command == "list")
        return list(o);
    if (command == "test")
        return test(o);
    if (command == "extract")
        return extract(o);
#ifdef QUARNIX_HAVE_MOUNT
    if (command == "mount") {
        if (o.operands.size() != 2)
            return usage_error("mount takes an ARCHIVE and a MOUNTPOINT");
        return mount_archive(o.operands[0], o.operands[1], o.foreground, o.mount_options, o.quiet);
    }
#endif
    return cat(o);
}

}  // namespace

int main(int argc, char** argv) {
    quarnix::platform_plain_line_ends();
    try {
        return pre_main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pre: not enough memory\n");
        return 2;
    }
}
