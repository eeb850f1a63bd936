// The file an archive is written to before it takes its name: made beside
// the file it replaces, so that the rename stays within one directory.
#pragma once

#include <atomic>
#include <string>

#include "platform/platform.h"
#include "quarnix/status.h"

namespace quarnix {
namespace writing {

class TempFile {
  public:
    TempFile() = default;
    // Closes the file and removes it unless it took its name.
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Makes a new, empty file in the directory `dir_path`. With `replaces`
    // not empty, first checks that the file of that name there (if any) may
    // be replaced by the caller, and gives the new file its permissions (and
    // for the superuser its owner). False, with the system's `*reason` (if
    // given), when it cannot.
    bool make(const std::string& dir_path, const std::string& replaces, std::string* reason);

    // The open file, null before make() and after close().
    PlatformFile* file() const { return file_; }

    // Its path, empty unless made and not yet renamed or removed.
    const std::string& path() const { return path_; }

    // Makes the file durable and closes it: ok or write_failed; cancelled
    // when `cancel` (if given) reads true first, the file then closed only.
    Status sync_and_close(const std::atomic<bool>* cancel = nullptr);

    // Renames the closed file over `replaces` and makes the rename durable:
    // ok or cannot_create, after which it is removed.
    Status rename();

    // Gives the closed file the name `name` in its directory where nothing
    // stands there: ok; changed when something has taken the name (the file
    // is removed then); cannot_create with the system's `*reason` else.
    Status install(const std::string& name, std::string* reason);

    // Closes and removes the file.
    void discard();

  private:
    PlatformDir* dir_ = nullptr;
    char name_[kTempNameSize] = {};
    PlatformFile* file_ = nullptr;
    std::string replaces_;
    std::string path_;
};

}  // namespace writing
}  // namespace quarnix
