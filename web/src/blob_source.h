// An archive read from the File or Blob that the worker holds, in slices
// taken on demand, so that an archive larger than memory is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quarnix/archive.h"

namespace quarnix_web {

// A Source over the worker's current Blob (self.qxBlob) of `length` bytes.
// Reads come through a 4 MiB window, so that the walk's small reads of
// headers and paths cost one read of the Blob per 4 MiB; larger reads go
// straight to it. Null when memory runs out.
std::unique_ptr<quarnix::Source> make_blob_source(uint64_t length);

}  // namespace quarnix_web
