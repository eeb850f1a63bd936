/*
 * Carries an archive under a temporary name from creation until it takes its final one. make()
 * opens the directory and creates the file through that handle; the caller fills file(), calls
 * sync_and_close(), then rename() or install(), or discard() to give up. name_ records ownership:
 * while it is not empty, discard(), which the destructor runs too, removes the file of that name.
 */
#include "writer/temp_file.h"

#include <cerrno>
#include <filesystem>

namespace quarnix {
namespace writing {

TempFile::~TempFile() {
    discard();
    if (dir_)
        platform_close_dir(dir_);
}

bool TempFile::make(const std::string& dir_path, const std::string& replaces, std::string* reason) {
    replaces_ = replaces;
    dir_ = platform_open_dir(dir_path.c_str());
    file_ = dir_ ? platform_create_temp(dir_, name_) : nullptr;
    if (!file_)
        name_[0] = '\0';
    // An archive that stands there already and that the caller could not
    // write is refused; one that may be replaced keeps its permissions.
    if (!file_ ||
        (!replaces.empty() && !platform_prepare_replacement(dir_, replaces.c_str(), file_))) {
        if (reason)
            *reason = platform_error_text();
        // A file that was made but refused keeps its name_, so the destructor still removes it.
        return false;
    }
    path_ = (std::filesystem::path(dir_path) / name_).string();
    return true;
}

Status TempFile::sync_and_close(const std::atomic<bool>* cancel) {
    bool ok = cancel ? platform_sync_unless(file_, cancel) : platform_sync(file_);
    // The close stands first in the condition so that it happens even when the sync failed.
    ok = platform_close(file_) && ok;
    file_ = nullptr;
    if (cancel && cancel->load())
        return Status::cancelled;
    return ok ? Status::ok : Status::write_failed;
}

Status TempFile::rename() {
    if (!platform_replace(dir_, name_, replaces_.c_str())) {
        discard();
        return Status::cannot_create;
    }
    // Until the directory is durable a power loss could undo the rename.
    platform_sync_dir(dir_);
    name_[0] = '\0';
    path_.clear();
    return Status::ok;
}

Status TempFile::install(const std::string& name, std::string* reason) {
    if (!platform_install_new(dir_, name_, name.c_str())) {
        // Read before anything else can change errno; discard() below makes system calls.
        const bool taken = errno == EEXIST;
        if (reason && !taken)
            *reason = platform_error_text();
        discard();
        return taken ? Status::changed : Status::cannot_create;
    }
    platform_sync_dir(dir_);
    name_[0] = '\0';
    path_.clear();
    return Status::ok;
}

void TempFile::discard() {
    if (file_)
        platform_close(file_);
    file_ = nullptr;
    if (dir_ && name_[0])
        platform_remove(dir_, name_);
    name_[0] = '\0';
    path_.clear();
}

}  // namespace writing
}  // namespace quarnix
