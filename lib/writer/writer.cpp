/*
 * Gathers entries in memory and writes them as an archive in one go. create() and to_stream() make
 * the temporary file first, so a place that cannot be written to is refused before an entry is
 * added. The add calls check names and append to Impl::items; finish(), which runs once, writes
 * the archive to the temporary file, then renames it into place or copies it to the caller's sink
 * and removes it.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "format/format.h"
#include "platform/platform.h"
#include "quarnix/extract.h"
#include "quarnix/writer.h"
#include "writer/archive_out.h"
#include "writer/entries.h"
#include "writer/item.h"
#include "writer/settings.h"
#include "writer/temp_file.h"

namespace quarnix {

using writing::ArchiveOut;
using writing::Item;
using writing::Settings;

namespace {

// Writes the archive of `files` to the new, empty file `file`: its header,
// then the entries, then the header again with the entry area's end. Sets
// `*failed` to the item a failure concerns.
Status write_archive(PlatformFile* file, const std::vector<Item>& files, const Settings& settings,
                     const Item** failed) {
    *failed = nullptr;
    // Asked before an entry is read, so an archive that cannot fit fails without the work of
    // compressing up to the limit.
    if (const Item* refused = writing::refused_unread(kArchiveHeaderSize, files, settings.store)) {
        *failed = refused;
        return Status::too_large;
    }
    ArchiveOut out(file);
    // Zeros hold the header's place: the end of the entry area is known only once the entries are
    // out.
    unsigned char header[kArchiveHeaderSize] = {};
    if (!out.put(header, sizeof header))
        return Status::write_failed;
    const Status status = writing::write_entries(out, files, settings, nullptr, failed);
    if (status != Status::ok)
        return status;
    // The offset fits 32 bits because write_entries returns too_large before an entry would end
    // past 4 GiB - 1.
    put_archive_header(header,
                       {static_cast<uint32_t>(out.offset()), static_cast<uint32_t>(files.size())});
    if (!out.put_at(0, header, sizeof header) || !out.finish())
        return Status::write_failed;
    return Status::ok;
}

}  // namespace

// All that a Writer holds. `path` stays empty for a stream, and `stream` is what finish() tests to
// tell the two kinds of writer apart.
struct Writer::Impl {
    Settings settings;
    std::string path;  // as the caller named it
    writing::TempFile temp;
    Sink stream;  // where the archive goes instead of a path
    std::vector<Item> items;
    std::string failed;
    bool finished = false;
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying Impl destroys `temp`, which removes the temporary file of a writer that was never
// finished.
Writer::~Writer() = default;

namespace {

// Brings the options into range: level 0 or below stores and leaves 1 as the level, 12 becomes 9;
// jobs 0 becomes the processor count and 300 becomes 256.
void set_options(Writer::Impl* impl, const WriteOptions& options) {
    impl->settings.store = options.level <= 0;
    impl->settings.level = options.level < 1 ? 1 : options.level > 9 ? 9 : options.level;
    impl->settings.on_entry = options.on_entry;
    impl->settings.cancel = options.cancel;
    int jobs = options.jobs > 0 ? options.jobs : platform_processor_count();
    impl->settings.jobs = jobs > 256 ? 256 : jobs;
}

}  // namespace

std::unique_ptr<Writer> Writer::to_stream(Sink write, const std::string& temp_dir,
                                          const WriteOptions& options, Status* status,
                                          std::string* reason) {
    Status dummy;
    Status& result = status ? *status : dummy;
    if (reason)
        reason->clear();
    try {
        std::unique_ptr<Impl> impl(new Impl);
        set_options(impl.get(), options);
        impl->stream = std::move(write);
        result = impl->temp.make(temp_dir, "", reason) ? Status::ok : Status::cannot_create;
        return result == Status::ok ? std::unique_ptr<Writer>(new Writer(std::move(impl)))
                                    : nullptr;
    } catch (const std::bad_alloc&) {
        // Unwinding has already destroyed `impl`, and with it the temporary file if one was made.
        result = Status::no_memory;
        return nullptr;
    }
}

std::unique_ptr<Writer> Writer::create(const std::string& path, const WriteOptions& options,
                                       Status* status, std::string* reason) {
    Status dummy;
    Status& result = status ? *status : dummy;
    if (reason)
        reason->clear();
    try {
        std::unique_ptr<Impl> impl(new Impl);
        set_options(impl.get(), options);
        impl->path = path;
        // The temporary file goes beside the archive, so that the rename
        // that moves it into place stays within one directory.
        const std::filesystem::path where(path);
        // For "out/a.pre" the name is "a.pre" and the directory "out"; a bare "a.pre" goes to ".";
        // "out/" has no name and ends as cannot_create with `reason` left empty.
        const std::string name = where.filename().string();
        const bool made =
            !name.empty() &&
            impl->temp.make(where.has_parent_path() ? where.parent_path().string() : ".", name,
                            reason);
        result = made ? Status::ok : Status::cannot_create;
        return made ? std::unique_ptr<Writer>(new Writer(std::move(impl))) : nullptr;
    } catch (const std::bad_alloc&) {
        result = Status::no_memory;
        return nullptr;
    }
}

namespace {

Status check_name(const std::string& archive_path) {
    // A C string ends at the first NUL, so check_path_here would judge only the part before it;
    // such names are refused first.
    if (archive_path.empty() || archive_path.find('\0') != std::string::npos ||
        !check_path_here(archive_path.c_str()))
        return Status::unsafe_path;
    return Status::ok;
}

}  // namespace

Status Writer::add_file(const std::string& archive_path, const std::string& disk_path) {
    uint64_t size = 0;
    // A finished writer answers invalid_argument even when the file is missing; when it is there,
    // add_item gives the same answer.
    if (!platform_regular_file_size(disk_path.c_str(), &size))
        return impl_->finished ? Status::invalid_argument : Status::cannot_open;
    return add_file(archive_path, disk_path, size);
}

namespace {

// Adds an entry of `size` bytes: from `disk_path`, or a copy of `data`.
Status add_item(Writer::Impl& w, const std::string& archive_path, const std::string* disk_path,
                const void* data, uint64_t size) {
    if (w.finished)
        return Status::invalid_argument;
    const Status name = check_name(archive_path);
    if (name != Status::ok)
        return name;
    // The item is built whole before it joins the list, so running out of memory leaves `items` as
    // it was.
    try {
        Item item;
        item.archive_path = archive_path;
        if (disk_path) {
            item.disk_path = *disk_path;
        } else {
            const unsigned char* bytes = static_cast<const unsigned char*>(data);
            item.bytes.assign(bytes, bytes + size);
        }
        item.size = size;
        w.items.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
    return Status::ok;
}

}  // namespace

Status Writer::add_file(const std::string& archive_path, const std::string& disk_path,
                        uint64_t size) {
    return add_item(*impl_, archive_path, &disk_path, nullptr, size);
}

Status Writer::add_bytes(const std::string& archive_path, const void* data, size_t size) {
    return add_item(*impl_, archive_path, nullptr, data, size);
}

namespace {

// Hands the whole of the written archive to `stream`, front to back.
Status copy_to_stream(PlatformFile* file, const Sink& stream, const Settings& settings) {
    uint64_t length = 0;
    if (!platform_file_length(file, &length))
        return Status::read_failed;
    std::vector<unsigned char> buffer(1 << 20);
    for (uint64_t at = 0; at < length;) {
        if (writing::cancel_set(settings))
            return Status::cancelled;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - at));
        // Each block must arrive in full: 2.5 MiB go out as 1, 1 and 0.5 MiB, and a short read
        // ends the copy.
        if (platform_read_at(file, at, buffer.data(), want) != want)
            return Status::read_failed;
        if (!stream(buffer.data(), want))
            return Status::write_failed;
        at += want;
    }
    return Status::ok;
}

}  // namespace

Status Writer::finish() {
    Impl& w = *impl_;
    if (w.finished)
        return Status::invalid_argument;
    // Set before the work, so that a failed finish() cannot be repeated either and later adds are
    // refused.
    w.finished = true;
    w.failed.clear();
    const Item* failed = nullptr;
    Status status;
    try {
        status = write_archive(w.temp.file(), w.items, w.settings, &failed);
    } catch (const std::bad_alloc&) {
        status = Status::no_memory;
    }
    if (failed)
        w.failed = writing::shown(*failed);
    if (w.stream) {
        // The sink gets its first byte only once the archive is complete, as the header at the
        // front is filled in last.
        if (status == Status::ok)
            status = copy_to_stream(w.temp.file(), w.stream, w.settings);
        // Whatever failed once the cancel was set, failed for it (a write
        // to a pipe ends at a stop).
        if (status != Status::ok && writing::cancel_set(w.settings)) {
            status = Status::cancelled;
            w.failed.clear();
        }
        w.temp.discard();
        return status;
    }
    // A cancel seen by now comes before the sync, which may take long, and
    // names whatever failed for it.
    if (writing::cancel_set(w.settings)) {
        w.temp.discard();
        w.failed.clear();
        return Status::cancelled;
    }
    // Also runs after a failed write, where it closes the file; a cancel set meanwhile still
    // decides the result.
    const Status closed = w.temp.sync_and_close(w.settings.cancel);
    if (closed == Status::cancelled) {
        w.temp.discard();
        w.failed.clear();
        return Status::cancelled;
    }
    if (status == Status::ok)
        status = closed;
    // Either it is the archive now, or it goes at once.
    if (status == Status::ok)
        return w.temp.rename();
    w.temp.discard();
    return status;
}

const std::string& Writer::failed_path() const {
    return impl_->failed;
}

const std::string& Writer::temporary_path() const {
    return impl_->temp.path();
}

}  // namespace quarnix
