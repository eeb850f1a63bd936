/*
 * Gives Python the reading side of an archive, from a path or a file object. opened probes the
 * archive; a seekable one is then walked at once, and each entry becomes a shared EntryInfo that
 * read, read_into, test and extract use later. A stream is only probed, because take_pass allows
 * it a single pass, which goes to walk_stream, test or extract. Slow library calls run with the
 * GIL released and gather plain C++ values; Python objects are built from these once it is held
 * again. Library failures come back as a Status in a tuple, while bad arguments and a stream's own
 * exceptions are raised.
 */
#include "bound_archive.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "interruptible.h"
#include "python_source.h"
#include "quarnix/extract.h"
#include "test_pause.h"

namespace py = pybind11;
using quarnix::Entry;
using quarnix::Status;

namespace quarnix_python {

namespace {

using ArchivePtr = std::shared_ptr<BoundArchive>;
using InfoPtr = std::shared_ptr<EntryInfo>;

// An empty path with a nonzero path_length means the entry does not hold its name itself. The name
// is then read from the archive, where it may arrive in several pieces, so each is appended. An
// entry with neither returns an empty string without any reading.
std::string path_bytes(const quarnix::Archive& archive, const Entry& entry) {
    if (!entry.path.empty() || entry.path_length == 0)
        return entry.path;
    std::string whole;
    archive.read_path(entry, [&](const unsigned char* data, size_t size) {
        whole.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
    return whole;
}

// Must run with the GIL held, since EntryInfo contains a Python string. `index` has to be the
// entry's position in bound.entries if the result is stored there, because entry_of looks it up by
// that number.
InfoPtr make_info(const BoundArchive& bound, const Entry& entry, size_t index) {
    auto info = std::make_shared<EntryInfo>();
    info->entry = entry;
    info->path = python_path(*bound.archive, entry);
    info->index = index;
    return info;
}

// Walks a seekable archive once, with the GIL released, and keeps its entries.
void walk(BoundArchive& bound) {
    // Entries are first copied into a plain vector, because make_info creates Python strings and
    // cannot run while the GIL is released.
    std::vector<Entry> found;
    {
        py::gil_scoped_release unlocked;
        quarnix::WalkOptions options;
        options.recover = bound.recover;
        options.on_skip = [&](uint64_t from, uint64_t to) { bound.skipped.emplace_back(from, to); };
        // The walk's outcome is stored, not returned: entries found before a failure stay listed,
        // and the caller reads walk_status and ended_at to learn how it went.
        bound.walk_status = bound.archive->for_each_entry(
            [&](const Entry& e) {
                found.push_back(e);
                return true;
            },
            &bound.ended_at, options);
    }
    // From here the GIL is held again, and list positions become the entries' indexes.
    bound.entries.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i)
        bound.entries.push_back(make_info(bound, found[i], i));
}

// Probes and walks `bound`; returns the probe's failure, or ok.
Status opened(BoundArchive& bound) {
    Status status;
    {
        py::gil_scoped_release unlocked;
        status = bound.archive->probe();
    }
    // A failed probe ends here, so walk_status reflects only walks that were really made.
    if (status != Status::ok)
        return status;
    // A stream is left unwalked, since walking would use up its one pass before the caller has
    // chosen between listing, testing and extracting.
    if (!bound.stream)
        walk(bound);
    return Status::ok;
}

// What a stream's file object raised, raised again now.
void raise_stream_failure(const BoundArchive& bound) {
    // The pointer is null for archives opened without a stream, and None means that nothing was
    // raised.
    if (!bound.stream_failure || bound.stream_failure->is_none())
        return;
    // The local reference keeps the exception alive while the shared slot is reset to None.
    // Clearing the slot first means a later call does not raise the same failure a second time.
    py::object failure = *bound.stream_failure;
    *bound.stream_failure = py::none();
    // PyErr_SetObject takes its own references to the type and value, and error_already_set then
    // picks up the pending error, so Python sees the original exception object.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr());
    throw py::error_already_set();
}

py::tuple open_path(const std::string& path, bool recover) {
    auto bound = std::make_shared<BoundArchive>();
    bound->recover = recover;
    Status status = Status::ok;
    {
        py::gil_scoped_release unlocked;
        bound->archive = quarnix::Archive::open(path, &status);
    }
    // `status` was filled by Archive::open through its pointer and says why there is no archive;
    // it is reused below for the probe.
    if (!bound->archive)
        return py::make_tuple(status, py::none());
    status = opened(*bound);
    if (status != Status::ok)
        return py::make_tuple(status, py::none());
    return py::make_tuple(Status::ok, bound);
}

// Wraps a Python file object as a front-to-back reader or as a seekable source. A null archive is
// reported as too_large, since neither factory is given a status to fill.
py::tuple open_file(py::object file, bool recover, bool stream) {
    auto bound = std::make_shared<BoundArchive>();
    bound->recover = recover;
    bound->stream = stream;
    if (stream) {
        // The slot is shared between the reader and the bound archive, so what the reader records
        // there can be raised later by raise_stream_failure.
        bound->stream_failure = std::make_shared<py::object>(py::none());
        bound->archive =
            quarnix::Archive::from_reader(file_object_reader(file, bound->stream_failure));
    } else {
        bound->archive = quarnix::Archive::from_source(file_object_source(file));
    }
    if (!bound->archive)
        return py::make_tuple(Status::too_large, py::none());
    const Status status = opened(*bound);
    // Comes before the status test so that an exception from the file object reaches the caller
    // itself, not just as the failed status it led to.
    raise_stream_failure(*bound);
    if (status != Status::ok)
        return py::make_tuple(status, py::none());
    return py::make_tuple(Status::ok, bound);
}

// Marks the pass as made before any reading starts, so a pass that fails or is interrupted also
// counts and cannot be tried again.
void take_pass(BoundArchive& bound) {
    if (bound.consumed)
        throw py::value_error("the archive is a stream, read once, and its one pass is made");
    bound.consumed = true;
}

// A stream's one walk, its entries kept (their content is gone after it).
void walk_stream(BoundArchive& bound) {
    take_pass(bound);
    walk(bound);
    raise_stream_failure(bound);
}

py::list entries(const BoundArchive& bound) {
    // A list created with a size has empty slots, so every index must be filled before the list is
    // handed out. Casting the shared pointers lets Python share the EntryInfo objects instead of
    // copying them.
    py::list list(bound.entries.size());
    for (size_t i = 0; i < bound.entries.size(); ++i)
        list[i] = py::cast(bound.entries[i]);
    return list;
}

// Accepts an EntryInfo only if its index is in range and the listed entry there has the same
// header offset. The range test must come first, as it guards the indexing. The reference returned
// points into `info`, which has to outlive its use.
const Entry& entry_of(const BoundArchive& bound, const EntryInfo& info) {
    if (bound.stream)
        throw py::value_error("the archive is a stream, read once: its members cannot be read");
    if (info.index >= bound.entries.size() ||
        bound.entries[info.index]->entry.offset != info.entry.offset)
        throw py::value_error("the entry is not one of this archive's");
    return info.entry;
}

// A large member's bytes are written once, front to back, and the first
// touch of each page costs about as much as decoding into it: another thread
// has the system make the pages ahead of the decoder (without touching their
// bytes), so that the decoder finds them made. Joined when it goes.
class PagesAhead {
  public:
    // Does nothing for less than 32 MiB (four steps of 8 MiB), where starting a thread would gain
    // little.
    PagesAhead(char* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
        constexpr uintptr_t kPage = 4096, kStep = uintptr_t{8} << 20;
        if (size < 4 * kStep)
            return;
        // madvise needs a page-aligned start, and only whole pages inside the buffer are wanted,
        // so the start is rounded up and the end down. With data at 0x10020 and a size of
        // 0x2000000, the range is 0x11000 to 0x2010000: three full steps, then one of 0x7FF000
        // bytes.
        const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
        // In pages of 2 MiB where the system allows: 512 times fewer to make.
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
        thread_ = std::thread([this, from, to, step = kStep] {
            // stop_ is looked at between steps, so the destructor waits for at most the one 8 MiB
            // step in progress.
            for (uintptr_t at = from; at < to && !stop_; at += step) {
                if (madvise(reinterpret_cast<void*>(at), std::min(step, to - at),
                            MADV_POPULATE_WRITE) != 0)
                    break;  // an older system: the decoder makes them
            }
        });
#else
        (void)data;
        (void)size;
#endif
    }
    // The join must happen before the buffer is resized or freed, as the thread still uses its
    // addresses. A buffer too small for a thread leaves thread_ unjoinable, hence the test.
    ~PagesAhead() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Decodes a whole member straight into a new bytes object, avoiding a second copy. Returns
// (status, data, crc); when decoding stops early, data holds just the bytes that were produced.
py::tuple read(const BoundArchive& bound, const EntryInfo& info, bool check) {
    const Entry& entry = entry_of(bound, info);
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(entry.size));
    if (!raw)
        throw py::error_already_set();
    // `data` takes over the one reference, while `raw` stays as a plain alias that the resize
    // below needs.
    py::bytes data = py::reinterpret_steal<py::bytes>(raw);
    char* out = PyBytes_AS_STRING(raw);
    size_t filled = 0;
    uint32_t crc = 0;
    Status status;
    {
        py::gil_scoped_release unlocked;
        // Declared after the GIL release and inside this block, so its thread is joined before the
        // GIL is retaken and before any resize.
        PagesAhead pages(out, entry.size);
        const quarnix::Sink sink = [&](const unsigned char* p, size_t n) {
            // Clamps each piece to the room left, so the copy cannot run past the buffer. With a
            // size of 10 and 8 bytes filled, a piece of 5 is cut to 2, and later pieces to 0. The
            // sink still returns true, so the decoder runs on to its own verdict.
            n = std::min(n, static_cast<size_t>(entry.size) - filled);
            std::copy(p, p + n, out + filled);
            filled += n;
            return true;
        };
        status = check ? bound.archive->read_checked(entry, sink, &crc)
                       : bound.archive->read(entry, sink, &crc);
    }
    if (filled < entry.size) {
        // _PyBytes_Resize may move the object and consumes the old reference either way; on
        // failure it frees the object and sets raw to null. `data` must therefore release its
        // stale pointer without a decref in both branches, and takes the new one only on success.
        if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(filled)) != 0) {
            data.release();
            throw py::error_already_set();
        }
        data.release();
        data = py::reinterpret_steal<py::bytes>(raw);
    }
    return py::make_tuple(status, data, crc);
}

py::tuple read_into(const BoundArchive& bound, const EntryInfo& info, uint64_t offset,
                    py::buffer buffer) {
    const Entry& entry = entry_of(bound, info);
    // Passing true asks for a writable buffer, so a read-only object such as bytes is refused with
    // an exception.
    py::buffer_info view = buffer.request(true);
    // ndim is tested first because strides[0] exists only with a dimension. Once all three tests
    // pass, view.size is also the number of bytes.
    if (view.ndim != 1 || view.itemsize != 1 || view.strides[0] != 1)
        throw py::type_error("readinto takes a contiguous buffer of bytes");
    size_t got = 0;
    Status status;
    {
        py::gil_scoped_release unlocked;
        status =
            bound.archive->read_at(entry, offset, view.ptr, static_cast<size_t>(view.size), &got);
    }
    return py::make_tuple(status, got);
}

// Calls `progress(done, total)` at most five times a second, and once at the end.
struct Progress {
    py::object callable;
    // Atomic because worker threads add to it while tick reads it.
    std::atomic<uint64_t> done{0};
    py::object total;
    std::chrono::steady_clock::time_point last{};

    // Calls into Python, so the GIL must be held. last_call skips the 200 ms limit, so the final
    // figure is reported even right after another tick.
    void tick(bool last_call = false) {
        if (callable.is_none())
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!last_call && now - last < std::chrono::milliseconds(200))
            return;
        last = now;
        callable(done.load(), total);
    }
};

py::list skipped_list(const BoundArchive& bound) {
    py::list list;
    for (const auto& [from, to] : bound.skipped)
        list.append(py::make_tuple(from, to));
    return list;
}

// Checks every entry: (walk status, [(info, status, crc)], skipped, ended_at).
py::tuple test(BoundArchive& bound, int jobs, py::object progress_callable) {
    // Both branches fill `outcomes` in the order of bound.entries, which is what lets the results
    // loop at the end pair the two by index.
    Progress progress;
    progress.callable = std::move(progress_callable);
    std::atomic<bool> cancel{false};
    struct Outcome {
        Entry entry;
        Status status = Status::ok;
        uint32_t crc = 0;
    };
    std::vector<Outcome> outcomes;
    if (bound.stream) {
        take_pass(bound);
        uint64_t total = 0;
        progress.total = py::none();
        run_interruptible(
            [&] {
                quarnix::WalkOptions options;
                options.recover = bound.recover;
                options.cancel = &cancel;
                options.on_skip = [&](uint64_t from, uint64_t to) {
                    bound.skipped.emplace_back(from, to);
                };
                bound.walk_status = bound.archive->for_each_entry(
                    [&](const Entry& e) {
                        Outcome o{e};
                        // The content has to be checked inside the walk, since a stream's bytes
                        // are gone once the walk moves on. The sink discards them; only the status
                        // and CRC are kept.
                        o.status = bound.archive->read_checked(
                            e, [](const unsigned char*, size_t) { return true; }, &o.crc);
                        outcomes.push_back(o);
                        total += e.size;
                        progress.done = total;
                        // Only read_failed stops the walk. Any other bad status is recorded and
                        // the next entry is still checked.
                        return o.status != Status::read_failed;
                    },
                    &bound.ended_at, options);
                return bound.walk_status;
            },
            &cancel, [&] { progress.tick(); });
        raise_stream_failure(bound);
        // bound.entries is still empty here, as take_pass has ruled out an earlier pass, so
        // indexes start at 0.
        for (size_t i = 0; i < outcomes.size(); ++i)
            bound.entries.push_back(make_info(bound, outcomes[i].entry, i));
    } else {
        uint64_t total = 0;
        for (const InfoPtr& info : bound.entries)
            total += info->entry.size;
        progress.total = py::int_(total);
        outcomes.resize(bound.entries.size());
        // Workers get plain copies of the entries and so never touch EntryInfo, whose path is a
        // Python object.
        for (size_t i = 0; i < outcomes.size(); ++i)
            outcomes[i].entry = bound.entries[i]->entry;
        // No more workers than entries, but at least one. With jobs 8 and 3 entries this gives 3;
        // with no entries it gives 1, which finds nothing to do. hardware_concurrency may return
        // 0, hence the lower bound of 1.
        unsigned workers = jobs > 0 ? static_cast<unsigned>(jobs)
                                    : std::max(1u, std::thread::hardware_concurrency());
        workers =
            static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(1, outcomes.size())));
        run_interruptible(
            [&] {
                std::atomic<size_t> next{0};
                auto check = [&] {
                    // next++ hands each index to exactly one worker, so each Outcome has a single
                    // writer and needs no lock. Cancel is tested before an index is claimed.
                    for (size_t i; !cancel && (i = next++) < outcomes.size();) {
                        Outcome& o = outcomes[i];
                        o.status = bound.archive->read_checked(
                            o.entry,
                            [&](const unsigned char*, size_t n) {
                                progress.done += n;
                                // Returning false asks read_checked to stop, so a cancel takes
                                // effect within a large entry and not only between entries.
                                return !cancel.load();
                            },
                            &o.crc);
                    }
                };
                std::vector<std::thread> threads;
                // Counts from 1 because the current thread is itself a worker: 3 workers mean 2
                // new threads. All are joined before the lambda returns, as they use its locals.
                for (unsigned t = 1; t < workers; ++t)
                    threads.emplace_back(check);
                check();
                for (std::thread& t : threads)
                    t.join();
                return Status::ok;
            },
            &cancel, [&] { progress.tick(); });
    }
    progress.tick(true);
    py::list results;
    for (size_t i = 0; i < outcomes.size(); ++i)
        results.append(py::make_tuple(bound.entries[i], outcomes[i].status, outcomes[i].crc));
    return py::make_tuple(bound.walk_status, results, skipped_list(bound), bound.ended_at);
}

py::tuple extract(BoundArchive& bound, const std::string& root, py::object selected, int jobs,
                  bool keep_existing, int strip_components, bool check,
                  py::object progress_callable) {
    if (bound.stream)
        take_pass(bound);
    if (strip_components < 0)
        throw py::value_error("strip_components must be 0 or more");
    if (jobs < 0)
        throw py::value_error("jobs must be 0 (one per processor) or more");
    Progress progress;
    progress.callable = std::move(progress_callable);
    // Keyed by header offset, not path, since an archive may hold several entries with the same
    // path. An entry selected twice is kept once and so counts once in the total.
    std::unordered_map<uint64_t, size_t> wanted;  // offsets of the selected entries
    const bool select_all = selected.is_none();
    uint64_t total = 0;
    if (!select_all) {
        // The selection is validated in full before anything is extracted; entry_of raises for an
        // entry that is not in this archive's list.
        for (py::handle item : selected) {
            const EntryInfo& info = item.cast<const EntryInfo&>();
            entry_of(bound, info);
            wanted.emplace(info.entry.offset, info.index);
        }
    }
    if (!bound.stream) {
        for (const InfoPtr& info : bound.entries)
            if (select_all || wanted.count(info->entry.offset))
                total += info->entry.size;
        progress.total = py::int_(total);
    } else {
        progress.total = py::none();
    }
    struct Outcome {
        Entry entry;
        quarnix::EntryResult result;
    };
    std::vector<Outcome> outcomes;
    // Gathered separately from bound.skipped, which already holds the ranges found when a seekable
    // archive was opened.
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    Status end_status = Status::ok;
    uint64_t end_offset = 0;
    bool ended = false;
    std::atomic<bool> cancel{false};
    TestPause pause("quarnix", &cancel);
    quarnix::ExtractOptions options;
    options.jobs = jobs;
    options.keep_existing = keep_existing;
    options.strip_components = strip_components;
    options.check_crc = check;
    options.recover = bound.recover;
    options.cancel = &cancel;
    if (!select_all)
        options.select = [&](const Entry& e) { return wanted.count(e.offset) != 0; };
    // outcomes.push_back takes no lock, so calls of this callback must not overlap. Results keep
    // the order of these calls, which need not be the archive's order.
    options.on_entry = [&](const Entry& e, const quarnix::EntryResult& r) {
        outcomes.push_back({e, r});
        progress.done += e.size;
        pause.entry_done();
    };
    options.on_skip = [&](uint64_t from, uint64_t to) { skipped.emplace_back(from, to); };
    options.on_end = [&](Status s, uint64_t offset) {
        end_status = s;
        end_offset = offset;
        ended = true;
    };
    const Status status =
        run_interruptible([&] { return quarnix::extract(*bound.archive, root, options); }, &cancel,
                          [&] { progress.tick(); });
    raise_stream_failure(bound);
    progress.tick(true);
    // Maps results back to the listed EntryInfo objects by offset. A stream has no list at this
    // point, so its results get new objects, numbered by their place in the results.
    std::unordered_map<uint64_t, size_t> index_of;
    for (const InfoPtr& info : bound.entries)
        index_of.emplace(info->entry.offset, info->index);
    py::list results;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        auto at = index_of.find(o.entry.offset);
        py::object info = at != index_of.end() ? py::cast(bound.entries[at->second])
                                               : py::cast(make_info(bound, o.entry, i));
        results.append(py::make_tuple(info, o.result.status, o.result.decoded, o.result.crc));
    }
    py::list skips;
    for (const auto& [from, to] : skipped)
        skips.append(py::make_tuple(from, to));
    // None when on_end was not called, so the caller can tell that from an end with status ok at
    // offset 0.
    py::object end = ended ? py::object(py::make_tuple(end_status, end_offset)) : py::none();
    return py::make_tuple(status, results, skips, end);
}

// A compressed_size of 0 is the mark of a stored entry; the compressed_size property relies on the
// same rule and then reports the plain size.
std::string method_of(const EntryInfo& info) {
    return info.entry.compressed_size == 0 ? "stored" : "lzss";
}

}  // namespace

// On POSIX, "dir\a.txt" becomes "dir/a.txt". A byte that is not valid UTF-8, such as 0xFF, becomes
// the lone surrogate U+DCFF, so Python can encode the string back to the same bytes. Needs the
// GIL.
py::str python_path(const quarnix::Archive& archive, const Entry& entry) {
    std::string bytes = path_bytes(archive, entry);
#ifndef _WIN32
    std::replace(bytes.begin(), bytes.end(), '\\', '/');
#endif
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          "surrogateescape");
    if (!text)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Both classes use shared_ptr holders, matching the make_shared objects that the functions above
// return, so an EntryInfo kept by Python outlives its archive object.
void bind_archive(py::module_& m) {
    py::class_<EntryInfo, InfoPtr>(m, "EntryInfo",
                                   "One entry of an archive, as its header holds it.")
        .def_property_readonly(
            "path", [](const EntryInfo& i) { return i.path; },
            "The entry's path as this platform writes paths ('/' between components).")
        .def_property_readonly(
            "name", [](const EntryInfo& i) { return i.path; }, "The same as path.")
        .def_property_readonly(
            "size", [](const EntryInfo& i) { return i.entry.size; },
            "Its size in bytes once extracted.")
        .def_property_readonly(
            "compressed_size",
            [](const EntryInfo& i) {
                return i.entry.compressed_size ? i.entry.compressed_size : i.entry.size;
            },
            "The bytes it takes in the archive: its LZSS stream, or its size when stored.")
        .def_property_readonly("method", &method_of, "'stored' or 'lzss'.")
        .def_property_readonly(
            "crc", [](const EntryInfo& i) { return i.entry.crc; },
            "The CRC-32 it carries (as zlib.crc32 computes it).")
        .def_property_readonly(
            "offset", [](const EntryInfo& i) { return i.entry.offset; },
            "Where its 16-byte header lies in the archive.")
        .def_property_readonly(
            "data_offset", [](const EntryInfo& i) { return i.entry.data_offset; },
            "Where its data lie in the archive.")
        .def(
            "is_dir", [](const EntryInfo&) { return false; },
            "Always False: an archive holds files only.")
        .def("__repr__", [](const EntryInfo& i) {
            // repr escapes lone surrogates, so the cast to a UTF-8 std::string works even for a
            // path with undecodable bytes, where casting the path itself would fail.
            return "<quarnix.EntryInfo " + py::repr(i.path).cast<std::string>() +
                   " size=" + std::to_string(i.entry.size) + " method=" + method_of(i) + ">";
        });

    py::class_<BoundArchive, ArchivePtr>(m, "_Archive")
        .def_static("open_path", &open_path, py::arg("path"), py::arg("recover"))
        .def_static("open_file", &open_file, py::arg("file"), py::arg("recover"), py::arg("stream"))
        .def_property_readonly("stream", [](const BoundArchive& b) { return b.stream; })
        .def_property_readonly("consumed", [](const BoundArchive& b) { return b.consumed; })
        .def_property_readonly("length", [](const BoundArchive& b) { return b.archive->length(); })
        .def_property_readonly("walk_status", [](const BoundArchive& b) { return b.walk_status; })
        .def_property_readonly("ended_at", [](const BoundArchive& b) { return b.ended_at; })
        .def_property_readonly("skipped", &skipped_list)
        .def("walk_stream", &walk_stream)
        .def("entries", &entries)
        .def("read", &read, py::arg("info"), py::arg("check"))
        .def("read_into", &read_into, py::arg("info"), py::arg("offset"), py::arg("buffer"))
        .def("test", &test, py::arg("jobs"), py::arg("progress"))
        .def("extract", &extract, py::arg("root"), py::arg("selected"), py::arg("jobs"),
             py::arg("keep_existing"), py::arg("strip_components"), py::arg("check"),
             py::arg("progress"));
}

}  // namespace quarnix_python
