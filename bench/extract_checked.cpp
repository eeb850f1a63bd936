// Extracts an archive below a directory with the CRC-32 checks on or off, so
// that the cost of the checks can be timed apart from any program's output.
//   extract_checked on|off ARCHIVE DIRECTORY [JOBS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quarnix/quarnix.h"

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "on") != 0 && std::strcmp(argv[1], "off") != 0)) {
        std::fprintf(stderr, "usage: extract_checked on|off ARCHIVE DIRECTORY [JOBS]\n");
        return 2;
    }
    std::unique_ptr<quarnix::Archive> archive = quarnix::Archive::open(argv[2]);
    if (!archive) {
        std::fprintf(stderr, "extract_checked: %s: cannot open\n", argv[2]);
        return 2;
    }
    quarnix::ExtractOptions options;
    options.check_crc = std::strcmp(argv[1], "on") == 0;
    options.jobs = argc > 4 ? std::atoi(argv[4]) : 0;
    const quarnix::Status status = quarnix::extract(*archive, argv[3], options);
    if (status != quarnix::Status::ok) {
        std::fprintf(stderr, "extract_checked: %s: %s\n", argv[2], quarnix::status_text(status));
        return 2;
    }
    return 0;
}
