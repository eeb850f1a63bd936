// The module's reading side: an archive opened once, its entries walked
// once, their content read checked, at random offsets and extracted.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarnix/archive.h"

namespace quarnix_python {

// One entry as Python sees it.
struct EntryInfo {
    quarnix::Entry entry;
    pybind11::str path;  // "/" between components on POSIX, undecodable bytes as surrogates
    size_t index = 0;    // in the archive's list
};

struct BoundArchive {
    std::unique_ptr<quarnix::Archive> archive;
    bool stream = false;    // read once, front to back
    bool consumed = false;  // a stream's one pass has been made
    bool recover = true;
    std::shared_ptr<pybind11::object> stream_failure;  // what a stream's file object raised
    // After the walk (never for a stream):
    std::vector<std::shared_ptr<EntryInfo>> entries;
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    quarnix::Status walk_status = quarnix::Status::ok;
    uint64_t ended_at = 0;
};

// Registers the archive and entry classes in `module`.
void bind_archive(pybind11::module_& module);

// The path of `entry` for Python: its bytes with "\\" made the platform's
// separator, decoded as UTF-8 with surrogateescape.
pybind11::str python_path(const quarnix::Archive& archive, const quarnix::Entry& entry);

}  // namespace quarnix_python
