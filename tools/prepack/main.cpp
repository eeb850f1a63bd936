// prepack: packs a directory tree into a PRE archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

const char kUsage[] =
    "Usage: prepack [OPTION]... ARCHIVE DIR\n"
    "Pack every regular file below DIR into the PRE archive ARCHIVE.\n"
    "\n"
    "  -1 .. -9, --level N  compression level: 1 fastest, 9 smallest (default 6)\n"
    "  -0, --store          store every file without compression\n"
    "  -j, --jobs N         pack N files at once (default: one per processor)\n"
    "  -v, --verbose        list each file on standard error\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Files are stored in byte-wise order of their paths, which are relative to DIR\n"
    "and joined by \"\\\". A file is compressed only where that makes it smaller.\n"
    "Symbolic links are not followed. The archive appears only when it is complete.\n";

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

}  // namespace

int main(int argc, char** argv) {
    PackOptions options;
    const unsigned processors = std::thread::hardware_concurrency();
    options.jobs = processors > 0 ? static_cast<int>(std::min(processors, 256u)) : 1;
    std::string operands[2];
    int count = 0;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            if (count == 2)
                return usage_error("too many operands: ", arg);
            operands[count++] = arg;
        } else if (!std::strcmp(arg, "--")) {
            options_done = true;
        } else if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!std::strcmp(arg, "-V") || !std::strcmp(arg, "--version")) {
            std::printf("prepack 1.0\n");
            return 0;
        } else if (!std::strcmp(arg, "-v") || !std::strcmp(arg, "--verbose")) {
            options.verbose = true;
        } else if (!std::strcmp(arg, "-0") || !std::strcmp(arg, "--store")) {
            options.store = true;
        } else if (!std::strcmp(arg, "-j") || !std::strcmp(arg, "--jobs") ||
                   !std::strncmp(arg, "--jobs=", 7)) {
            const char* value = !std::strncmp(arg, "--jobs=", 7) ? arg + 7
                                : i + 1 < argc                   ? argv[++i]
                                                                 : nullptr;
            char* end = nullptr;
            const long jobs = value ? std::strtol(value, &end, 10) : 0;
            if (!value || *end != '\0' || jobs < 1 || jobs > 256)
                return usage_error("--jobs takes a number from 1 to 256", "");
            options.jobs = static_cast<int>(jobs);
        } else if (!std::strcmp(arg, "--level") || !std::strncmp(arg, "--level=", 8)) {
            const char* value = !std::strncmp(arg, "--level=", 8) ? arg + 8
                                : i + 1 < argc                    ? argv[++i]
                                                                  : nullptr;
            if (!value)
                return usage_error("--level needs a number from 1 to 9", "");
            if (!parse_level(value, &options.level))
                return usage_error("--level takes a number from 1 to 9, not ", value);
        } else if (arg[0] == '-' && parse_level(arg + 1, &options.level)) {
        } else {
            return usage_error("unknown option ", arg);
        }
    }
    if (count < 2)
        return usage_error("needs an ARCHIVE and a DIR", "");
    const std::string& archive = operands[0];
    const std::string& dir = operands[1];

    std::vector<PackFile> files;
    if (!collect_files(dir, archive, &files))
        return 1;

    // Written beside the archive and renamed over it only when complete, so a
    // failed run leaves no archive and an old one intact.
    std::string temp = archive + ".tmp-XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        std::fprintf(stderr, "prepack: %s: cannot create: %s\n", archive.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE* out = fdopen(fd, "wb");
    bool ok = out && write_archive(out, files, options);
    if (out) {
        ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
        ok = std::fclose(out) == 0 && ok;
    } else {
        close(fd);
    }
    if (ok && std::rename(temp.c_str(), archive.c_str()) != 0) {
        std::fprintf(stderr, "prepack: %s: cannot create: %s\n", archive.c_str(),
                     std::strerror(errno));
        ok = false;
    } else if (!ok) {
        std::fprintf(stderr, "prepack: %s: not written\n", archive.c_str());
    }
    if (!ok)
        std::remove(temp.c_str());
    return ok ? 0 : 1;
}
