// Opening what a command names, and refusing what cannot be used.
#include "archive_input.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "members.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"
#include "report.h"

using quarnix::Archive;
using quarnix::Status;

namespace {

// Prints the reason itself before returning null, so callers must not report the failure again.
std::unique_ptr<Archive> open_named(const std::string& name) {
    if (name == "-") {
        // A person would wait at it for ever, as for a gzip or zstd reading it.
        if (quarnix::platform_stdin_is_terminal()) {
            complain("refusing to read an archive from a terminal");
            return nullptr;
        }
        quarnix::PlatformFile* in = quarnix::platform_stdin();
        std::unique_ptr<Archive> archive =
            in ? Archive::from_reader(
                     [in](unsigned char* buffer, size_t size) {
                         return quarnix::platform_read(in, buffer, size);
                     },
                     true)
               : nullptr;
        if (!archive)
            say(name, quarnix::status_text(Status::no_memory));
        return archive;
    }
    std::error_code error;
    // The overload with an error code does not throw; a name that cannot be examined counts as no
    // directory here and goes on to the open below, which reports it.
    if (std::filesystem::is_directory(name, error)) {
        say(name, "Is a directory");
        return nullptr;
    }
    Status status = Status::ok;
    // Cleared so that an error left by an earlier call is not shown as the reason for this one.
    errno = 0;
    std::unique_ptr<Archive> archive = Archive::open(name, &status);
    if (!archive) {
        // Taken before anything is printed, since output can change errno. The system's words are
        // used only for cannot_open; other failures get the status text.
        const std::string system = quarnix::platform_error_text();
        say(name, status == Status::cannot_open && !system.empty() ? system
                                                                   : quarnix::status_text(status));
    }
    return archive;
}

}  // namespace

std::unique_ptr<Archive> open_archive(const std::string& name, bool searched) {
    std::unique_ptr<Archive> archive = open_named(name);
    // With `searched` the archive is returned without the probe, so its status is still unknown to
    // the caller.
    if (!archive || searched)
        return archive;
    const Status status = archive->probe();
    if (status != Status::ok) {
        say(name, quarnix::status_text(status));
        return nullptr;
    }
    return archive;
}

bool command_members(const Options& o, size_t first, std::vector<std::string>* members) {
    // `first` must not exceed the operand count. With operands a.pre, x, y and `first` 1, the
    // members start as x, y; the lists then append theirs in order.
    members->assign(o.operands.begin() + static_cast<std::ptrdiff_t>(first), o.operands.end());
    for (const std::string& file : o.files_from) {
        // One stream cannot supply both the archive and the list.
        if (file == "-" && !o.operands.empty() && o.operands[0] == "-") {
            usage_error("-T - and ARCHIVE - cannot both be standard input");
            return false;
        }
        if (!read_member_list(file, o.null, members)) {
            // Relies on the failed read leaving its cause in errno.
            say(file, std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool usable_root(const std::string& root) {
    std::error_code error;
    // Follows symbolic links, so a link to a directory is accepted.
    const std::filesystem::file_status found = std::filesystem::status(root, error);
    if (error) {
        say(root, error.message());
        return false;
    }
    if (!std::filesystem::is_directory(found)) {
        say(root, std::strerror(ENOTDIR));
        return false;
    }
    errno = 0;
    if (!quarnix::platform_dir_writable(root.c_str())) {
        say(root, quarnix::platform_error_text());
        return false;
    }
    return true;
}
