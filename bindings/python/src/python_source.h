// Archives held by Python binary file objects.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "quarnix/archive.h"

namespace quarnix_python {

// A Source over a seekable binary file object (seek, tell, readinto or
// read), read under the GIL and one lock, so that the library's threads may
// read it at once. Null when its length cannot be told.
std::unique_ptr<quarnix::Source> file_object_source(pybind11::object file);

// A Reader that calls `file`.readinto (or read) under the GIL: for a pipe or
// a socket, read once front to back. A Python exception it meets ends the
// stream there and is kept in `*failure` for the caller to raise.
quarnix::Reader file_object_reader(pybind11::object file,
                                   std::shared_ptr<pybind11::object> failure);

}  // namespace quarnix_python
