// prepack: packs a directory tree into a PRE archive.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "collect.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"

namespace {

struct PackOptions {
    bool store = false;  // no compression at all
    int level = 6;       // 1..9
    bool verbose = false;
    bool quiet = false;     // no notes of skipped files
    bool progress = false;  // keep a status line on standard error
    int jobs = 1;           // blocks read and encoded at once
};

const char kUsage[] =
    "Usage: prepack [OPTION]... ARCHIVE DIR\n"
    "Pack every regular file below DIR into the PRE archive ARCHIVE.\n"
    "\n"
    "  -1 .. -9, --level N  compression level: 1 fastest, 9 smallest (default 6)\n"
    "  -0, --store          store every file without compression\n"
    "  -j, --jobs N         compress N blocks of 1 MiB at once (default: one per\n"
    "                       processor)\n"
    "  -v, --verbose        list each file on standard error\n"
    "  -q, --quiet          no progress line and no notes of skipped files\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Files are stored in byte-wise order of their paths, which are relative to DIR\n"
    "and joined by \"\\\". A file is compressed only where that makes it smaller.\n"
    "Symbolic links are not followed. The archive appears only when it is complete.\n"
    "While it packs, prepack keeps a progress line on standard error when that is a\n"
    "terminal.\n";

int usage_error(const char* message, const char* arg) {
    std::fprintf(stderr, "prepack: %s%s\nTry 'prepack --help' for more information.\n", message,
                 arg);
    return 2;
}

bool parse_level(const char* text, int* level) {
    if (text[0] < '1' || text[0] > '9' || text[1] != '\0')
        return false;
    *level = text[0] - '0';
    return true;
}

enum LongOnly { kLevel = 256 };

const struct option kLongOptions[] = {
    {"level", required_argument, nullptr, kLevel}, {"store", no_argument, nullptr, '0'},
    {"jobs", required_argument, nullptr, 'j'},     {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},          {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},        {nullptr, 0, nullptr, 0},
};

// One status line on standard error, rewritten at most ten times a second:
// files and bytes done of the total, the percentage and the rate.
class Progress {
  public:
    Progress(bool shown, const std::vector<PackFile>& files) : shown_(shown) {
        for (const PackFile& f : files)
            total_bytes_ += f.size;
        total_files_ = files.size();
        start_ = last_ = quarnix::platform_milliseconds();
    }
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
        draw(quarnix::platform_milliseconds());
        std::fputc('\n', stderr);
        shown_ = false;
    }

  private:
    void draw(uint64_t now) {
        const double seconds = static_cast<double>(now - start_) / 1000.0;
        const double mb = static_cast<double>(bytes_) / 1e6;
        const double total = static_cast<double>(total_bytes_) / 1e6;
        const double done =
            total_bytes_ ? 100.0 * static_cast<double>(bytes_) / static_cast<double>(total_bytes_)
                         : 100.0;
        std::fprintf(stderr, "\rprepack: %zu/%zu files, %.1f/%.1f MB, %3.0f%%, %.1f MB/s   ",
                     files_, total_files_, mb, total, done > 100.0 ? 100.0 : done,
                     seconds > 0 ? mb / seconds : 0.0);
        std::fflush(stderr);
    }

    bool shown_;
    size_t files_ = 0, total_files_ = 0;
    uint64_t bytes_ = 0, total_bytes_ = 0;
    uint64_t start_ = 0, last_ = 0;
};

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

// The archive appears only when complete: a failed run leaves no archive and
// an old one intact.
bool pack(const std::string& archive, const std::vector<PackFile>& files,
          const PackOptions& options) {
    Progress progress(options.progress, files);
    quarnix::WriteOptions settings;
    settings.level = options.store ? 0 : options.level;
    settings.jobs = options.jobs;
    settings.on_entry = [&](const std::string& path, uint64_t size, uint64_t compressed_size) {
        if (options.verbose) {
            std::fprintf(stderr, "%s: %llu -> %llu bytes%s\n", path.c_str(),
                         static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(compressed_size ? compressed_size : size),
                         compressed_size ? "" : " (stored)");
        }
        progress.file_done(size);
    };
    quarnix::Status status = quarnix::Status::ok;
    std::string reason;
    std::unique_ptr<quarnix::Writer> writer =
        quarnix::Writer::create(archive, settings, &status, &reason);
    if (!writer) {
        std::fprintf(stderr, "prepack: %s: cannot create%s%s\n", archive.c_str(),
                     reason.empty() ? "" : ": ", reason.c_str());
        return false;
    }
    // Stopped by a signal, prepack leaves no temporary file behind.
    quarnix::platform_remove_on_stop(writer->temporary_path().c_str());
    for (const PackFile& file : files) {
        status = writer->add_file(file.archive_path, file.disk_path, file.size);
        if (status != quarnix::Status::ok) {
            std::fprintf(stderr, "prepack: %s: %s\n", file.disk_path.c_str(), failure_text(status));
            std::fprintf(stderr, "prepack: %s: not written\n", archive.c_str());
            return false;
        }
    }
    status = writer->finish();
    quarnix::platform_remove_on_stop(nullptr);
    progress.end();
    if (status == quarnix::Status::ok)
        return true;
    if (status == quarnix::Status::cannot_create) {
        std::fprintf(stderr, "prepack: %s: cannot create\n", archive.c_str());
        return false;
    }
    if (!writer->failed_path().empty())
        std::fprintf(stderr, "prepack: %s: %s\n", writer->failed_path().c_str(),
                     failure_text(status));
    else
        std::fprintf(stderr, "prepack: cannot write the archive\n");
    std::fprintf(stderr, "prepack: %s: not written\n", archive.c_str());
    return false;
}

}  // namespace

#ifdef _WIN32
// The start-up expands wildcards in the arguments before main sees them, as
// the system's own console programs do.
extern "C" {
int _dowildcard = -1;
}
#endif

// The run; a shortage of memory anywhere ends it in main.
static int prepack_main(int argc, char** argv) {
    quarnix::platform_plain_line_ends();
    PackOptions options;
    const unsigned processors = std::thread::hardware_concurrency();
    options.jobs = processors > 0 ? static_cast<int>(std::min(processors, 256u)) : 1;
    opterr = 0;  // the messages are our own
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, ":0123456789j:vqhV", kLongOptions, nullptr);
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
        } else if (c == 'h') {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (c == 'V') {
            std::printf("prepack %s\n", QUARNIX_VERSION);
            return 0;
        } else if (c == 'j') {
            char* end = nullptr;
            const long jobs = std::strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || jobs < 1 || jobs > 256)
                return usage_error("--jobs takes a number from 1 to 256", "");
            options.jobs = static_cast<int>(jobs);
        } else if (c == kLevel) {
            if (!parse_level(optarg, &options.level))
                return usage_error("--level takes a number from 1 to 9, not ", optarg);
        } else if (c == ':') {
            if (optopt == 'j')
                return usage_error("--jobs takes a number from 1 to 256", "");
            return usage_error("--level needs a number from 1 to 9", "");
        } else {
            // An unknown or ambiguous option: shown as it was given.
            if (optopt > 0 && optopt != kLevel) {
                const char shown[3] = {'-', static_cast<char>(optopt), '\0'};
                return usage_error("unknown option ", shown);
            }
            const int at = optind > previous ? optind - 1 : previous;
            return usage_error("unknown option ", at < argc ? argv[at] : "");
        }
    }
    const int operands = argc - optind;
    if (operands > 2)
        return usage_error("too many operands: ", argv[optind + 2]);
    if (operands < 2)
        return usage_error("needs an ARCHIVE and a DIR", "");
    const std::string archive = argv[optind];
    const std::string dir = argv[optind + 1];
    options.progress = quarnix::platform_stderr_is_terminal() && !options.verbose && !options.quiet;

    std::vector<PackFile> files;
    bool names_skipped = false;
    if (!collect_files(dir, archive, options.quiet, &files, &names_skipped))
        return 1;
    // A name skipped is a file not packed: the archive is written, and the
    // status says that it is not the whole tree.
    return pack(archive, files, options) && !names_skipped ? 0 : 1;
}

int main(int argc, char** argv) {
    try {
        return prepack_main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "prepack: not enough memory\n");
        return 1;
    }
}
