// The module's writing side: new archives and edits of existing ones.
#pragma once

#include <pybind11/pybind11.h>

namespace quarnix_python {

// Registers the writer and editor classes in `module`.
void bind_writer(pybind11::module_& module);

}  // namespace quarnix_python
