/*
 * Gives Python two ways to write archives: a writer that creates a new one and an editor that
 * changes an existing one. Each factory checks level and jobs, opens the library object with the
 * GIL released and returns (status, reason, object), with None as the object on failure. Files and
 * byte buffers are then added without the GIL, and finish or commit ends the work through
 * run_interruptible. discard destroys the library object, so it must be the last call on a
 * wrapper.
 */
#include "bound_writer.h"

#include <pybind11/stl.h>

#include <atomic>
#include <memory>
#include <string>

#include "buffers.h"
#include "interruptible.h"
#include "quarnix/editor.h"
#include "quarnix/writer.h"
#include "test_pause.h"

namespace py = pybind11;
using quarnix::Status;

namespace quarnix_python {

namespace {

// Lives on the heap behind a shared_ptr and stays at one address, because the library and the
// pause object are given pointers to its members.
struct BoundWriter {
    std::unique_ptr<quarnix::Writer> writer;
    std::atomic<bool> cancel{false};
    std::unique_ptr<TestPause> pause;
    std::string reason;
};

// Bad numbers raise ValueError before anything is created; a failure in the library comes back as
// a status and a reason instead.
py::tuple create_writer(const std::string& path, int level, int jobs) {
    if (level < 0 || level > 9)
        throw py::value_error("level must be 0 (store) to 9, not " + std::to_string(level));
    if (jobs < 0)
        throw py::value_error("jobs must be 0 (one per processor) or more");
    auto bound = std::make_shared<BoundWriter>();
    // The pause must exist before the options are filled, since the on_entry callback captures its
    // raw pointer.
    bound->pause = std::make_unique<TestPause>("quarnix", &bound->cancel);
    quarnix::WriteOptions options;
    options.level = level;
    options.jobs = jobs;
    options.cancel = &bound->cancel;
    TestPause* pause = bound->pause.get();
    options.on_entry = [pause](const std::string&, uint64_t, uint64_t) { pause->entry_done(); };
    Status status = Status::ok;
    std::string reason;
    {
        // Only C++ values are touched while the GIL is released; the tuples are built after this
        // block has taken it back.
        py::gil_scoped_release unlocked;
        bound->writer = quarnix::Writer::create(path, options, &status, &reason);
    }
    if (!bound->writer)
        return py::make_tuple(status, reason, py::none());
    return py::make_tuple(Status::ok, "", bound);
}

Status writer_add_file(BoundWriter& w, const std::string& arcname, const std::string& disk) {
    py::gil_scoped_release unlocked;
    return w.writer->add_file(arcname, disk);
}

// `view` is declared before the GIL release, so it is destroyed after the GIL has been retaken, as
// giving up a Python buffer requires. It also keeps `bytes` valid throughout the call. A buffer
// with gaps raises TypeError before the writer is reached.
Status writer_add_bytes(BoundWriter& w, const std::string& arcname, const py::buffer& data) {
    py::buffer_info view;
    const std::string_view bytes = contiguous_bytes(data, &view);
    py::gil_scoped_release unlocked;
    return w.writer->add_bytes(arcname, bytes.data(), bytes.size());
}

// The cancel flag passed here is the one the writer got in its options, so an interrupt can stop
// the work. failed_path is read only after finish has returned.
py::tuple writer_finish(BoundWriter& w) {
    const Status status = run_interruptible([&] { return w.writer->finish(); }, &w.cancel, nullptr);
    return py::make_tuple(status, w.writer->failed_path());
}

struct BoundEditor {
    std::unique_ptr<quarnix::Editor> editor;
};

// Follows create_writer, but hands the library no cancel flag and no per-entry callback.
py::tuple open_editor(const std::string& path, int level, int jobs) {
    if (level < 0 || level > 9)
        throw py::value_error("level must be 0 (store) to 9, not " + std::to_string(level));
    if (jobs < 0)
        throw py::value_error("jobs must be 0 (one per processor) or more");
    quarnix::EditOptions options;
    options.level = level;
    options.jobs = jobs;
    auto bound = std::make_shared<BoundEditor>();
    Status status = Status::ok;
    std::string reason;
    {
        py::gil_scoped_release unlocked;
        bound->editor = quarnix::Editor::open(path, options, &status, &reason);
    }
    if (!bound->editor)
        return py::make_tuple(status, reason, py::none());
    return py::make_tuple(Status::ok, "", bound);
}

Status editor_add_file(BoundEditor& e, const std::string& arcname, const std::string& disk) {
    py::gil_scoped_release unlocked;
    return e.editor->add_file(arcname, disk);
}

// The buffer view outlives the GIL release, for the same reason as in writer_add_bytes.
Status editor_add_bytes(BoundEditor& e, const std::string& arcname, const py::buffer& data) {
    py::buffer_info view;
    const std::string_view bytes = contiguous_bytes(data, &view);
    py::gil_scoped_release unlocked;
    return e.editor->add_bytes(arcname, bytes.data(), bytes.size());
}

// Lists the entries as (path, change, size) tuples, with the edits made so far marked by a word.
py::list editor_entries(const BoundEditor& e) {
    py::list list;
    for (const quarnix::EditEntry& entry : e.editor->entries()) {
        // A copy, because the separators are changed in place and the editor's own entry must stay
        // as it is.
        std::string path = entry.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        // The last arm has no test of its own: whatever is not kept, added or replaced is reported
        // as "renamed".
        const char* change = entry.change == quarnix::EntryChange::kept       ? "kept"
                             : entry.change == quarnix::EntryChange::added    ? "added"
                             : entry.change == quarnix::EntryChange::replaced ? "replaced"
                                                                              : "renamed";
        // Undecodable bytes become surrogates, so one odd name does not make the whole listing
        // fail.
        PyObject* text = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()),
                                              "surrogateescape");
        if (!text)
            throw py::error_already_set();
        list.append(py::make_tuple(py::reinterpret_steal<py::str>(text), change, entry.size));
    }
    return list;
}

py::tuple editor_commit(BoundEditor& e) {
    // A commit is not stopped half way: a Ctrl-C is raised once it is done.
    const Status status = run_interruptible([&] { return e.editor->commit(); }, nullptr, nullptr);
    return py::make_tuple(status, e.editor->failed_path(), e.editor->reason());
}

}  // namespace

// Both classes are held by shared_ptr, as the factories return them that way. remove and rename
// pass the library's result straight through and keep the GIL while they run.
void bind_writer(py::module_& m) {
    py::class_<BoundWriter, std::shared_ptr<BoundWriter>>(m, "_Writer")
        .def_static("create", &create_writer, py::arg("path"), py::arg("level"), py::arg("jobs"))
        .def("add_file", &writer_add_file, py::arg("arcname"), py::arg("disk_path"))
        .def("add_bytes", &writer_add_bytes, py::arg("arcname"), py::arg("data"))
        .def("finish", &writer_finish)
        .def("discard", [](BoundWriter& w) { w.writer.reset(); });

    py::class_<BoundEditor, std::shared_ptr<BoundEditor>>(m, "_Editor")
        .def_static("open", &open_editor, py::arg("path"), py::arg("level"), py::arg("jobs"))
        .def("add_file", &editor_add_file, py::arg("arcname"), py::arg("disk_path"))
        .def("add_bytes", &editor_add_bytes, py::arg("arcname"), py::arg("data"))
        .def(
            "remove",
            [](BoundEditor& e, const std::string& path) { return e.editor->remove(path); },
            py::arg("path"))
        .def(
            "rename",
            [](BoundEditor& e, const std::string& from, const std::string& to, bool replace) {
                return e.editor->rename(from, to, replace);
            },
            py::arg("old"), py::arg("new"), py::arg("replace"))
        .def("entries", &editor_entries)
        .def("changed", [](const BoundEditor& e) { return e.editor->changed(); })
        .def("commit", &editor_commit)
        .def("discard", [](BoundEditor& e) { e.editor.reset(); });
}

}  // namespace quarnix_python
