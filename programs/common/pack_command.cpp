#include "pack_command.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "collect.h"
#include "numbers.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"
#include "test_pause.h"

namespace {

struct PackOptions {
    // Wins over `level` in whatever order they are given: "-0 -9" still stores.
    bool store = false;  // no compression at all
    int level = 6;       // 1..9
    bool verbose = false;
    bool quiet = false;     // no notes of skipped files
    // No option sets this; pack_operands derives it from the terminal, `verbose` and `quiet`.
    bool progress = false;  // keep a status line on standard error
    // pack_command replaces this with the processor count before it reads the options.
    int jobs = 1;           // blocks read and encoded at once
    bool force = false;     // write to a terminal all the same
    // pre create: what the paths are (-C, --exclude, -T, --null)
    std::string directory;
    // This and the other path options are filled only when the caller has hooks, as only its
    // option table offers them.
    std::vector<std::string> excludes;
    std::vector<std::string> lists;  // -T files
    bool nul = false;
};

const char kUsageBody[] =
    "Pack every regular file below DIR into the PRE archive ARCHIVE (\"-\": standard\n"
    "output).\n"
    "\n"
    "  -1 .. -9, --level N  compression level: 1 fastest, 9 smallest (default 6)\n"
    "  -0, --store          store every file without compression\n"
    "  -j, --jobs N         compress N blocks of 1 MiB at once (default: one per\n"
    "                       processor)\n"
    "  -v, --verbose        list each file on standard error\n"
    "  -q, --quiet          no progress line and no notes of skipped files\n"
    "  -f, --force          write the archive to standard output even when that is\n"
    "                       a terminal, or over a file that is not a PRE archive\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Files are stored in byte-wise order of their paths, which are relative to DIR\n"
    "and joined by \"\\\". A file is compressed only where that makes it smaller.\n"
    "Symbolic links are not followed. The archive appears only when it is complete.\n"
    "While it packs, %s keeps a progress line on standard error when that is a\n"
    "terminal.\n";

const char kPathsUsageBody[] =
    "Pack the files and directories PATH... into the PRE archive ARCHIVE (\"-\":\n"
    "standard output), each under its path as given, as tar keeps it: a directory\n"
    "DIR is stored as DIR/...; -C DIR . stores only what is below DIR.\n"
    "\n"
    "  -C, --directory DIR  find the PATHs in DIR (default: the working directory)\n"
    "      --exclude PATTERN  leave out the paths PATTERN matches, at any depth, as\n"
    "                       extract takes it (repeatable)\n"
    "  -T, --files-from FILE  the PATHs listed in FILE, one a line (\"-\": standard\n"
    "                       input)\n"
    "      --null           -T lists end each path with a NUL byte\n"
    "  -1 .. -9, --level N  compression level: 1 fastest, 9 smallest (default 6)\n"
    "  -0, --store          store every file without compression\n"
    "  -j, --jobs N         compress N blocks of 1 MiB at once (default: one per\n"
    "                       processor)\n"
    "  -v, --verbose        list each file on standard error, and each one not\n"
    "                       stored\n"
    "  -q, --quiet          no progress line and no notes of what is not stored\n"
    "      --force          write the archive to standard output even when that is\n"
    "                       a terminal, or over a file that is not a PRE archive\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "An archive holds regular files only, each with its path and bytes: symbolic\n"
    "links (never followed), special files and empty directories are not stored,\n"
    "and one line at the end counts them; modes, owners and times are never kept.\n"
    "A leading \"/\" is taken off the paths; a path with \"..\" is refused. Paths are\n"
    "stored joined by \"\\\", in the order given (a directory's files in byte-wise\n"
    "order). A file is compressed only where that makes it smaller. The archive\n"
    "appears only when it is complete.\n"
    "\n"
    "Example: pre create project.pre src README.md\n";

// Who runs the command: the program's name for messages, the words that
// call it ("prepack", "pre create"), and for pre create how its patterns
// and lists are taken.
struct Caller {
    const char* name;
    const char* command;
    // Null selects the plain ARCHIVE DIR form. When set, several paths, -C, --exclude, -T and
    // --null are accepted, and its functions read the lists and match the patterns.
    const PathHooks* hooks;
};

// `message` and `arg` are joined without a space, so a message that is followed by an argument
// ends in one. The result is the exit status, to be returned as it is.
int usage_error(const Caller& caller, const char* message, const char* arg) {
    std::fprintf(stderr, "%s: %s%s\nTry '%s --help' for more information.\n", caller.name, message,
                 arg, caller.command);
    return 2;
}

// Takes exactly one digit: "10" fails on its second character and "" on its first, and `*level` is
// then left alone.
bool parse_level(const char* text, int* level) {
    if (text[0] < '1' || text[0] > '9' || text[1] != '\0')
        return false;
    *level = text[0] - '0';
    return true;
}

// Codes for options without a short letter. They start at 256, above any character getopt_long can
// return, so they never collide with one.
enum LongOnly { kLevel = 256, kExclude, kNull };

// A long option returns the letter of its short form where it has one, so one branch in
// pack_command serves both.
const struct option kLongOptions[] = {
    {"level", required_argument, nullptr, kLevel},
    {"store", no_argument, nullptr, '0'},
    {"jobs", required_argument, nullptr, 'j'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// pre create's, which also names several paths.
const struct option kPathsLongOptions[] = {
    {"level", required_argument, nullptr, kLevel},
    {"store", no_argument, nullptr, '0'},
    {"jobs", required_argument, nullptr, 'j'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"directory", required_argument, nullptr, 'C'},
    {"exclude", required_argument, nullptr, kExclude},
    {"files-from", required_argument, nullptr, 'T'},
    {"null", no_argument, nullptr, kNull},
    {nullptr, 0, nullptr, 0},
};

// One status line on standard error, rewritten at most ten times a second:
// files and bytes done of the total, the percentage and the rate.
class Progress {
  public:
    // The total comes from the sizes seen during collection, and the clock for the rate starts
    // here, so this is to be built when the list is complete.
    Progress(bool shown, const char* name, const std::vector<PackFile>& files)
        : shown_(shown), name_(name) {
        for (const PackFile& f : files)
            total_bytes_ += f.size;
        total_files_ = files.size();
        start_ = last_ = quarnix::platform_milliseconds();
    }
    // Counts even when nothing is shown. `last_` moves only when the line is drawn, so files done
    // within the same 100 ms are summed up in the next drawing.
    void file_done(uint64_t bytes) {
        ++files_;
        bytes_ += bytes;
        const uint64_t now = quarnix::platform_milliseconds();
        if (shown_ && now - last_ >= 100) {
            last_ = now;
            draw(now);
        }
    }
    // Finishes the line: at the end, and before any error is printed.
    void end() {
        if (!shown_)
            return;
        // Drawn whatever the time since the last one, so that the line ends with the final counts.
        // Clearing `shown_` then makes a second call, or a late file_done, print nothing.
        draw(quarnix::platform_milliseconds());
        std::fputc('\n', stderr);
        shown_ = false;
    }

  private:
    // With 1,500,000 of 6,000,000 bytes done after 500 ms this shows 1.5/6.0 MB, 25% and 3.0 MB/s.
    void draw(uint64_t now) {
        const double seconds = static_cast<double>(now - start_) / 1000.0;
        const double mb = static_cast<double>(bytes_) / 1e6;
        const double total = static_cast<double>(total_bytes_) / 1e6;
        // Without bytes to pack, as with only empty files, the work counts as done; this also
        // avoids a division by zero.
        const double done =
            total_bytes_ ? 100.0 * static_cast<double>(bytes_) / static_cast<double>(total_bytes_)
                         : 100.0;
        // The "\r" goes back to the start of the line, and the spaces at the end cover what is
        // left of a longer line before it.
        std::fprintf(stderr, "\r%s: %zu/%zu files, %.1f/%.1f MB, %3.0f%%, %.1f MB/s   ", name_,
                     files_, total_files_, mb, total, done > 100.0 ? 100.0 : done,
                     seconds > 0 ? mb / seconds : 0.0);
        std::fflush(stderr);
    }

    bool shown_;
    const char* name_;
    size_t files_ = 0, total_files_ = 0;
    uint64_t bytes_ = 0, total_bytes_ = 0;
    // Both are readings of platform_milliseconds: the start for the rate, the last drawing for the
    // 100 ms limit.
    uint64_t start_ = 0, last_ = 0;
};

// Words for what can go wrong with one input file, to follow its path in a message; other statuses
// keep the library's own text.
const char* failure_text(quarnix::Status status) {
    switch (status) {
        case quarnix::Status::cannot_open:
        case quarnix::Status::read_failed:
            return "cannot be read";
        case quarnix::Status::changed:
            return "changed while it was read";
        case quarnix::Status::no_memory:
            return "not enough memory to pack it";
        case quarnix::Status::too_large:
            return "the archive would pass 4 GiB - 1 bytes";
        default:
            return quarnix::status_text(status);
    }
}

// Where an archive for a stream is written first: the system's directory for
// temporary files (TMPDIR where it is set).
std::string temp_dir() {
    // The overload with an error code does not throw; on failure the working directory serves
    // instead.
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    return error ? std::string(".") : dir.string();
}

// Where the archive goes: a new file at its path, or (for "-", and for a
// device or FIFO that stands there) a stream written front to back.
std::unique_ptr<quarnix::Writer> start_writer(const Caller& caller, const std::string& archive,
                                              const quarnix::WriteOptions& settings,
                                              quarnix::PlatformFile** stream) {
    quarnix::Status status = quarnix::Status::ok;
    std::string reason;
    std::unique_ptr<quarnix::Writer> writer;
    *stream = nullptr;
    // `*stream` stays null for an archive at a normal path. pack relies on this to decide what to
    // close and what to keep out of the archive.
    if (archive == "-" || quarnix::platform_is_special_file(archive.c_str())) {
        *stream = archive == "-" ? quarnix::platform_stdout()
                                 : quarnix::platform_open_output(archive.c_str());
        if (*stream) {
            // The writer calls the lambda after this function has returned, so it captures the
            // handle by value. The stream has to stay open until the writer is finished.
            quarnix::PlatformFile* out = *stream;
            writer = quarnix::Writer::to_stream(
                [out](const unsigned char* data, size_t size) {
                    return quarnix::platform_write(out, data, size);
                },
                temp_dir(), settings, &status, &reason);
        } else {
            // The writer is still null here, so this reason is printed by the common message
            // below.
            reason = quarnix::platform_error_text();
        }
    } else {
        writer = quarnix::Writer::create(archive, settings, &status, &reason);
    }
    if (!writer) {
        std::fprintf(stderr, "%s: %s: cannot create%s%s\n", caller.name, archive.c_str(),
                     reason.empty() ? "" : ": ", reason.c_str());
    }
    return writer;
}

// The files to pack: the tree below the one DIR, as prepack packs it, or
// the paths as given, as pre create takes them.
bool collect(const Caller& caller, const PathOptions& sources, const CollectNotes& notes,
             const std::vector<std::string>& skip, std::vector<PackFile>* files, Unstored* unstored,
             bool* names_skipped) {
    if (caller.hooks)
        return collect_paths(notes, sources, skip, files, unstored, names_skipped);
    return collect_files(notes, sources.paths[0], skip, files, unstored, names_skipped);
}

// Packs `sources` into `archive`. The archive (or its temporary file) is
// made first, so that an archive that cannot be made is refused before
// anything is read; it appears only when complete.
int pack(const Caller& caller, const std::string& archive, const PathOptions& sources,
         const PackOptions& options) {
    std::vector<PackFile> files;
    Progress progress(false, caller.name, files);
    TestPause pause(caller.name);
    quarnix::WriteOptions settings;
    settings.level = options.store ? 0 : options.level;
    settings.jobs = options.jobs;
    settings.cancel = quarnix::platform_stop_flag();
    settings.on_entry = [&](const std::string& path, uint64_t size, uint64_t compressed_size) {
        if (options.verbose) {
            std::fprintf(stderr, "%s: %llu -> %llu bytes%s\n", path.c_str(),
                         static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(compressed_size ? compressed_size : size),
                         compressed_size ? "" : " (stored)");
        }
        progress.file_done(size);
        pause.entry_done();
    };
    quarnix::PlatformFile* stream = nullptr;
    // A stop from here on cancels the writer, which removes its temporary
    // file; the caller then ends by the stop.
    const std::atomic<bool>& stopped = *quarnix::platform_stop_flag();
    std::unique_ptr<quarnix::Writer> writer = start_writer(caller, archive, settings, &stream);
    if (!writer)
        return 1;
    struct Closer {
        quarnix::PlatformFile* file;
        ~Closer() {
            if (file)
                quarnix::platform_close(file);
        }
    } closer{archive == "-" ? nullptr : stream};

    bool names_skipped = false;
    const std::vector<std::string> skip = {stream ? std::string() : archive,
                                           writer->temporary_path()};
    // prepack names each file it leaves out; pre create counts them in one
    // line at the end and names them with -v.
    CollectNotes notes;
    notes.name = caller.name;
    notes.per_file = caller.hooks ? options.verbose : !options.quiet;
    notes.keep_colons = caller.hooks != nullptr;
    notes.name_empty_dirs = caller.hooks != nullptr;
    notes.say_removed = !options.quiet;
    if (caller.hooks)
        notes.archive = archive;
    Unstored unstored;
    if (!collect(caller, sources, notes, skip, &files, &unstored, &names_skipped) || stopped.load())
        return 1;
    progress = Progress(options.progress, caller.name, files);
    for (const PackFile& file : files) {
        const quarnix::Status status =
            writer->add_file(file.archive_path, file.disk_path, file.size);
        if (stopped.load())
            return 1;
        if (status != quarnix::Status::ok) {
            std::fprintf(stderr, "%s: %s: %s\n", caller.name, file.disk_path.c_str(),
                         failure_text(status));
            std::fprintf(stderr, "%s: %s: not written\n", caller.name, archive.c_str());
            return 1;
        }
    }
    const quarnix::Status status = writer->finish();
    progress.end();
    // A stop that came as the archive was put in place leaves it whole.
    if (stopped.load() && status != quarnix::Status::ok)
        return 1;
    if (status == quarnix::Status::ok) {
        if (unstored.archive_met && !options.quiet)
            std::fprintf(stderr, "%s: %s: the archive itself, not packed into itself\n",
                         caller.name, archive.c_str());
        if (caller.hooks && !options.quiet)
            report_unstored(caller.name, unstored, !options.verbose);
        // A name skipped is a file not packed: the archive is written, and the
        // status says that it is not the whole tree.
        return names_skipped ? 1 : 0;
    }
    if (status == quarnix::Status::cannot_create) {
        std::fprintf(stderr, "%s: %s: cannot create\n", caller.name, archive.c_str());
        return 1;
    }
    if (!writer->failed_path().empty())
        std::fprintf(stderr, "%s: %s: %s\n", caller.name, writer->failed_path().c_str(),
                     failure_text(status));
    else
        std::fprintf(stderr, "%s: cannot write the archive\n", caller.name);
    std::fprintf(stderr, "%s: %s: not written\n", caller.name, archive.c_str());
    return 1;
}

}  // namespace

namespace {

// The operands and the path options as the files to pack.
int pack_operands(const Caller& caller, int argc, char** argv, PackOptions& options) {
    const int operands = argc - optind;
    if (!caller.hooks) {
        if (operands > 2)
            return usage_error(caller, "too many operands: ", argv[optind + 2]);
        if (operands < 2)
            return usage_error(caller, "needs an ARCHIVE and a DIR", "");
    } else if (operands < 1 || (operands < 2 && options.lists.empty())) {
        return usage_error(caller, "needs an ARCHIVE and a PATH", "");
    }
    const std::string archive = argv[optind];
    // Binary on a terminal helps no one and can upset it, as gzip and zstd know.
    if (archive == "-" && !options.force && quarnix::platform_stdout_is_terminal()) {
        std::fprintf(stderr, "%s: refusing to write an archive to a terminal\n", caller.name);
        return 2;
    }
    // A file that is not a PRE archive is someone's other work, not an
    // archive to pack anew: only --force replaces it.
    uint64_t size = 0;
    if (archive != "-" && !options.force &&
        quarnix::platform_regular_file_size(archive.c_str(), &size) && size > 0) {
        // The editor's rule, which is the listing's: a damaged archive is
        // still one, and is packed anew as asked.
        quarnix::EditOptions look;
        look.no_wait = true;
        quarnix::Status status = quarnix::Status::ok;
        if (!quarnix::Editor::open(archive, look, &status) &&
            status == quarnix::Status::not_an_archive) {
            std::fprintf(stderr, "%s: %s: not a PRE archive; not replaced (--force replaces it)\n",
                         caller.name, archive.c_str());
            return 2;
        }
    }
    PathOptions sources;
    sources.directory = options.directory;
    sources.paths.assign(argv + optind + 1, argv + argc);
    for (const std::string& list : options.lists) {
        if (!caller.hooks->read_list(list, options.nul, &sources.paths)) {
            std::fprintf(stderr, "%s: %s: cannot be read\n", caller.name, list.c_str());
            return 1;
        }
    }
    if (!options.excludes.empty()) {
        const auto test = caller.hooks->excluded;
        const std::vector<std::string> patterns = options.excludes;
        sources.excluded = [test, patterns](const std::string& path) {
            return test(patterns, path);
        };
    }
    if (caller.hooks && sources.paths.empty())
        return usage_error(caller, "needs an ARCHIVE and a PATH", "");
    options.progress = quarnix::platform_stderr_is_terminal() && !options.verbose && !options.quiet;
    return pack(caller, archive, sources, options);
}

}  // namespace

void print_pack_help(const char* name, const char* command, bool paths) {
    if (paths) {
        std::printf("Usage: %s [OPTION]... ARCHIVE PATH...\n", command);
        std::printf("%s", kPathsUsageBody);
    } else {
        std::printf("Usage: %s [OPTION]... ARCHIVE DIR\n", command);
        std::printf(kUsageBody, name);
    }
}

int pack_command(int argc, char** argv, const char* name, const char* command,
                 const PathHooks* hooks) {
    const Caller caller{name, command, hooks};
    const bool exclude = hooks != nullptr;
    PackOptions options;
    const unsigned processors = std::thread::hardware_concurrency();
    options.jobs = processors > 0 ? static_cast<int>(std::min(processors, 256u)) : 1;
    opterr = 0;  // the messages are our own
    optind = 1;
    for (;;) {
        const int previous = optind;
        const int c =
            exclude ? getopt_long(argc, argv, ":0123456789j:vqhVC:T:", kPathsLongOptions, nullptr)
                    : getopt_long(argc, argv, ":0123456789j:vqfhV", kLongOptions, nullptr);
        if (c == -1)
            break;
        if (c >= '1' && c <= '9') {
            options.level = c - '0';
        } else if (c == '0') {
            options.store = true;
        } else if (c == 'v') {
            options.verbose = true;
        } else if (c == 'q') {
            options.quiet = true;
        } else if (c == 'f') {
            options.force = true;
        } else if (c == 'h') {
            print_pack_help(name, command, exclude);
            return 0;
        } else if (c == 'C') {
            options.directory = optarg;
        } else if (c == 'T') {
            options.lists.push_back(optarg);
        } else if (c == kExclude) {
            options.excludes.push_back(optarg);
        } else if (c == kNull) {
            options.nul = true;
        } else if (c == 'V') {
            std::printf("%s %s\n", name, QUARNIX_VERSION);
            return 0;
        } else if (c == 'j') {
            if (!parse_number(optarg, 1, 256, &options.jobs))
                return usage_error(caller, "--jobs takes a number from 1 to 256", "");
        } else if (c == kLevel) {
            if (!parse_level(optarg, &options.level))
                return usage_error(caller, "--level takes a number from 1 to 9, not ", optarg);
        } else if (c == ':' && (optopt == 'C' || optopt == 'T' || optopt == kExclude)) {
            return usage_error(caller,
                               optopt == 'C'   ? "-C needs a DIR"
                               : optopt == 'T' ? "-T needs a FILE"
                                               : "--exclude needs a PATTERN",
                               "");
        } else if (c == ':') {
            if (optopt == 'j')
                return usage_error(caller, "--jobs takes a number from 1 to 256", "");
            return usage_error(caller, "--level needs a number from 1 to 9", "");
        } else {
            // An unknown or ambiguous option: shown as it was given.
            std::string shown;
            if (optopt > 0 && optopt < 256) {
                shown = std::string("-") + static_cast<char>(optopt);
            } else {
                const int at = optind > previous ? optind - 1 : previous;
                shown = at < argc ? argv[at] : "";
            }
            const std::string hint = hooks ? hooks->hint(shown, "create") : std::string();
            if (!hint.empty())
                shown += ": " + hint;
            return usage_error(caller, "unknown option ", shown.c_str());
        }
    }
    quarnix::platform_catch_stops();
    const int status = pack_operands(caller, argc, argv, options);
    // Everything the pack made and did not finish is removed by now.
    quarnix::platform_end_by_stop();
    return status;
}
