// Opening the archive a command names.
#include "archive_input.h"

#include "platform/platform.h"
#include "quarnix/quarnix.h"
#include "report.h"

using quarnix::Archive;
using quarnix::Status;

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
