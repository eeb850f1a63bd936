// prepack: packs a directory tree into a PRE archive.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "lzss.h"
#include "pack.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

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

// Prints `arg` straight after `message`, so a caller that wants a space between them ends its
// message with one. The result is the exit status: 2 for a wrong command line, where a failed run
// gives 1.
int usage_error(const char* message, const char* arg) {
    std::fprintf(stderr, "prepack: %s%s\nTry 'prepack --help' for more information.\n", message,
                 arg);
    return 2;
}

// Takes exactly one digit from 1 to 9 and leaves `*level` alone otherwise. "12" fails on its
// second character; "" fails on the first test, before text[1] is looked at.
bool parse_level(const char* text, int* level) {
    if (text[0] < '1' || text[0] > '9' || text[1] != '\0')
        return false;
    *level = text[0] - '0';
    return true;
}

// Above any character value, so that `--level`, which has no letter, cannot be mistaken for a
// short option.
enum LongOnly { kLevel = 256 };

const struct option kLongOptions[] = {
    {"level", required_argument, nullptr, kLevel}, {"store", no_argument, nullptr, '0'},
    {"jobs", required_argument, nullptr, 'j'},     {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},          {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},        {nullptr, 0, nullptr, 0},
};

// Writes the archive under a temporary name beside it and renames it over the
// archive only when complete, so a failed run leaves no archive and an old
// one intact.
bool pack(const std::string& archive, const std::vector<PackFile>& files,
          const PackOptions& options) {
    // "t.pre" splits into "." and "t.pre"; "out/" has an empty file name and is refused below.
    const fs::path where(archive);
    const std::string parent = where.has_parent_path() ? where.parent_path().string() : ".";
    const std::string name = where.filename().string();
    // Cleared so that an old error is not given as the reason when the name is merely empty.
    errno = 0;
    PlatformDir* dir = platform_open_dir(parent.c_str());
    char temp[kTempNameSize];
    PlatformFile* out = dir && !name.empty() ? platform_create_temp(dir, temp) : nullptr;
    if (!out) {
        std::fprintf(stderr, "prepack: %s: cannot create%s%s\n", archive.c_str(), errno ? ": " : "",
                     errno ? std::strerror(errno) : "");
        if (dir)
            platform_close_dir(dir);
        return false;
    }
    bool ok = write_archive(out, files, options);
    // The calls stand before `&& ok` so that they run even after a failed write: the file must be
    // closed in every case, and one failure keeps `ok` false.
    ok = platform_sync(out) && ok;
    ok = platform_close(out) && ok;
    if (ok && !platform_replace(dir, temp, name.c_str())) {
        std::fprintf(stderr, "prepack: %s: cannot create\n", archive.c_str());
        ok = false;
    } else if (!ok) {
        std::fprintf(stderr, "prepack: %s: not written\n", archive.c_str());
    }
    // Also covers a failed rename, where the complete temporary file is still there. `dir` has to
    // stay open until this is done.
    if (!ok)
        platform_remove(dir, temp);
    platform_close_dir(dir);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    platform_plain_line_ends();
    PackOptions options;
    // May be 0 when the number is not known; one job is used then. The cap matches the limit of
    // `--jobs`.
    const unsigned processors = std::thread::hardware_concurrency();
    options.jobs = processors > 0 ? static_cast<int>(std::min(processors, 256u)) : 1;
    opterr = 0;  // the messages are our own
    for (;;) {
        const int previous = optind;
        // The leading ":" makes a missing argument come back as ':' instead of '?'. Each digit is
        // an option of its own, so the last level given wins, but `-0` holds wherever it stands.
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
            std::printf("prepack 1.0\n");
            return 0;
        } else if (c == 'j') {
            char* end = nullptr;
            const long jobs = std::strtol(optarg, &end, 10);
            // "8x" leaves `end` at the "x". A number too large for a long comes back as LONG_MAX
            // and fails the upper limit.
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
                // Built from the letter, since the argument may hold several: in `-vx` only `x` is
                // unknown.
                const char shown[3] = {'-', static_cast<char>(optopt), '\0'};
                return usage_error("unknown option ", shown);
            }
            // A long option has been stepped over by now. In `prepack A --foo`, `previous` is 1,
            // which is A, while `optind` is 3 and argv[2] is `--foo`.
            const int at = optind > previous ? optind - 1 : previous;
            return usage_error("unknown option ", at < argc ? argv[at] : "");
        }
    }
    // getopt_long has moved the operands behind the options, so options may also follow them.
    const int operands = argc - optind;
    if (operands > 2)
        return usage_error("too many operands: ", argv[optind + 2]);
    if (operands < 2)
        return usage_error("needs an ARCHIVE and a DIR", "");
    const std::string archive = argv[optind];
    const std::string dir = argv[optind + 1];
    // The lines of `--verbose` go to the same stream and would break into the progress line.
    options.progress = platform_stderr_is_terminal() && !options.verbose && !options.quiet;

    std::vector<PackFile> files;
    // The archive's path goes along so that an old archive inside DIR is not packed into the new
    // one. The list is complete before pack() creates its temporary file, which therefore cannot
    // be in it.
    if (!collect_files(dir, archive, options.quiet, &files))
        return 1;
    return pack(archive, files, options) ? 0 : 1;
}
