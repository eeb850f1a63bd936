/*
 * Adapts Python file objects to the library's two kinds of input: a source read at given offsets,
 * and a reader that only goes forward. Both take the GIL themselves, so the library may call them
 * from threads that do not hold it, and both fill buffers through read_into. A Python error
 * becomes a read of 0 bytes; the source reports it as unraisable, the reader stores it.
 */
#include "python_source.h"

#include <cstring>
#include <mutex>

namespace py = pybind11;

namespace quarnix_python {

namespace {

// Reads up to `size` bytes from `file` into `buffer`, with the GIL held;
// stops at the end of the stream. Leaves a Python exception to the caller.
size_t read_into(const py::object& file, unsigned char* buffer, size_t size) {
    size_t got = 0;
    const bool has_readinto = py::hasattr(file, "readinto");
    while (got < size) {
        size_t now = 0;
        if (has_readinto) {
            py::memoryview view = py::memoryview::from_memory(buffer + got, size - got, false);
            py::object n = file.attr("readinto")(view);
            if (n.is_none())
                continue;  // a non-blocking stream with nothing yet
            now = n.cast<size_t>();
        } else {
            py::bytes chunk = file.attr("read")(size - got);
            const std::string_view bytes = chunk;
            // A read that returns more than was asked for is cut here, so the copy cannot run past
            // the buffer.
            now = std::min(bytes.size(), size - got);
            std::memcpy(buffer + got, bytes.data(), now);
        }
        // Short reads are joined: for 10 bytes, pieces of 4, 4 and 2 return 10, while 4 and then 0
        // return 4.
        if (now == 0)
            break;
        got += now;
    }
    return got;
}

class FileObjectSource : public quarnix::Source {
  public:
    FileObjectSource(py::object file, uint64_t length) : file_(std::move(file)), length_(length) {}
    ~FileObjectSource() override {
        py::gil_scoped_acquire gil;
        // Drops the reference while the GIL is held; the member's own destructor runs after the
        // GIL is given back and then finds nothing to release.
        file_ = py::object();
    }

    uint64_t length() const override { return length_; }

    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        // The lock before the GIL: a thread holding the GIL never waits for it.
        std::lock_guard<std::mutex> lock(mutex_);
        py::gil_scoped_acquire gil;
        try {
            // Seek and read must stay a pair. The GIL alone does not ensure that, since Python may
            // switch threads between them.
            file_.attr("seek")(offset);
            return read_into(file_, buffer, size);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("quarnix: reading the archive's file object");
            return 0;
        }
    }

  private:
    mutable std::mutex mutex_;
    py::object file_;
    uint64_t length_;
};

}  // namespace

std::unique_ptr<quarnix::Source> file_object_source(py::object file) {
    const py::object end = file.attr("seek")(0, 2);
    const uint64_t length = end.cast<uint64_t>();
    file.attr("seek")(0);
    return std::make_unique<FileObjectSource>(std::move(file), length);
}

quarnix::Reader file_object_reader(py::object file, std::shared_ptr<py::object> failure) {
    // Copies of the returned function share this one object, and copying them touches no Python
    // reference count.
    auto held = std::make_shared<py::object>(std::move(file));
    return [held, failure](unsigned char* buffer, size_t size) -> size_t {
        py::gil_scoped_acquire gil;
        // The caller must start *failure as None: a null object is not None and would end the
        // stream at once.
        if (!failure->is_none())
            return 0;
        try {
            return read_into(*held, buffer, size);
        } catch (py::error_already_set& e) {
            *failure = e.value();
            return 0;
        }
    };
}

}  // namespace quarnix_python
