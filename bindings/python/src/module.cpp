// The compiled half of the quarnix Python package: thin bindings of the
// library's reader, extraction, writer and editor. The package's Python
// half turns their statuses into exceptions.
#include <pybind11/pybind11.h>

#include "bound_archive.h"
#include "bound_writer.h"
#include "buffers.h"
#include "quarnix/crc32.h"
#include "quarnix/status.h"
#include "quarnix/version.h"

namespace py = pybind11;

PYBIND11_MODULE(_quarnix, m) {
    m.doc() = "The compiled half of quarnix; use the quarnix package instead.";
    // Registered before the functions that use it, so that pybind11 can show the Python name in
    // their signatures. The values are not exported to the module: Python reaches them as
    // Status.ok and so on.
    py::enum_<quarnix::Status> status(m, "Status", "What became of a call of the library.");
    using S = quarnix::Status;
    status.value("ok", S::ok);
    status.value("cannot_open", S::cannot_open);
    status.value("not_an_archive", S::not_an_archive);
    status.value("damaged", S::damaged);
    status.value("path_not_terminated", S::path_not_terminated);
    status.value("read_failed", S::read_failed);
    status.value("too_large", S::too_large);
    status.value("no_memory", S::no_memory);
    status.value("unsafe_path", S::unsafe_path);
    status.value("cannot_create", S::cannot_create);
    status.value("write_failed", S::write_failed);
    status.value("stream_short", S::stream_short);
    status.value("changed", S::changed);
    status.value("invalid_argument", S::invalid_argument);
    status.value("exists", S::exists);
    status.value("not_found", S::not_found);
    status.value("crc_mismatch", S::crc_mismatch);
    status.value("cancelled", S::cancelled);
    m.def("status_text", &quarnix::status_text, py::arg("status"),
          "A short English phrase for a status.");
    // Feeding data in parts gives the CRC of the whole: crc32(b"56789", crc32(b"1234")) equals
    // crc32(b"123456789"), 0xCBF43926. A crc below 0 or above 32 bits does not convert to
    // uint32_t, and pybind11 raises TypeError before the body runs.
    m.def(
        "crc32",
        [](py::buffer data, uint32_t crc) {
            // Must be declared before the GIL is released: locals are destroyed in reverse order,
            // so the GIL is back when the view lets go of its Python buffer.
            py::buffer_info view;
            const std::string_view bytes = quarnix_python::contiguous_bytes(data, &view);
            py::gil_scoped_release unlocked;
            return quarnix::crc32_update(crc, reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size());
        },
        py::arg("data"), py::arg("crc") = 0,
        "The CRC-32 of data, continuing crc (0 to start), as zlib.crc32 computes it.");
    m.attr("__version__") = QUARNIX_VERSION;
    // Both come after Status is registered, so signatures and default arguments made there can use
    // it.
    quarnix_python::bind_archive(m);
    quarnix_python::bind_writer(m);
}
