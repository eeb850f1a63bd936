// What the page's worker calls: one archive open at a time, its listing,
// the content of its entries, and one archive being made. Results go back
// through the worker's own functions (self.qxOn*), statuses as the
// library's Status numbers.
#include <emscripten.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "blob_source.h"
#include "quarnix/archive.h"
#include "quarnix/extract.h"
#include "quarnix/writer.h"

namespace {

EM_JS(void, qx_on_entries, (const unsigned char* data, size_t size),
      { self.qxOnEntries(HEAPU8.slice(data, data + size)); });
EM_JS(void, qx_on_skip, (double from, double to), { self.qxOnSkip(from, to); });
EM_JS(bool, qx_on_data, (const unsigned char* data, size_t size),
      { return self.qxOnData(HEAPU8.slice(data, data + size)) ? 1 : 0; });
// The same, for a consumer that writes what it gets: the module waits while
// more than a few MiB are on their way, so that memory stays bounded however
// slow the writing.
EM_ASYNC_JS(int, qx_on_data_paced, (const unsigned char* data, size_t size),
            { return (await self.qxOnDataPaced(HEAPU8.slice(data, data + size))) ? 1 : 0; });
EM_JS(void, qx_on_progress, (double size), { self.qxOnProgress(size); });
EM_JS(void, qx_on_packed, (const char* path, double size, double compressed_size),
      { self.qxOnPacked(UTF8ToString(path), size, compressed_size); });

std::unique_ptr<quarnix::Archive> g_archive;
std::vector<quarnix::Entry> g_entries;
std::unique_ptr<quarnix::Writer> g_writer;

constexpr int kNoMemory = static_cast<int>(quarnix::Status::no_memory);

void put_u32(std::vector<unsigned char>* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// One entry as the worker decodes it: size, compressed size, CRC-32, the
// header's offset (low and high half), whether its path is safe to extract,
// the path's length and its bytes, numbers little-endian.
void put_entry(std::vector<unsigned char>* out, const quarnix::Entry& entry) {
    put_u32(out, entry.size);
    put_u32(out, entry.compressed_size);
    put_u32(out, entry.crc);
    put_u32(out, static_cast<uint32_t>(entry.offset));
    put_u32(out, static_cast<uint32_t>(entry.offset >> 32));
    put_u32(out, !entry.path.empty() && quarnix::check_path(entry.path.c_str()) ? 1 : 0);
    put_u32(out, static_cast<uint32_t>(entry.path.size()));
    out->insert(out->end(), entry.path.begin(), entry.path.end());
}

const quarnix::Entry* entry_at(int index) {
    if (!g_archive || index < 0 || static_cast<size_t>(index) >= g_entries.size())
        return nullptr;
    return &g_entries[static_cast<size_t>(index)];
}

}  // namespace

extern "C" {

// Opens the worker's Blob of `length` bytes as the archive (the one before
// is closed) and tells whether it is one: a Status number.
EMSCRIPTEN_KEEPALIVE int qx_open(double length) {
    g_entries.clear();
    g_archive.reset();
    if (length < 0 || length > 4294967295.0)
        return static_cast<int>(quarnix::Status::too_large);
    g_archive =
        quarnix::Archive::from_source(quarnix_web::make_blob_source(static_cast<uint64_t>(length)));
    if (!g_archive)
        return kNoMemory;
    return static_cast<int>(g_archive->probe());
}

// Walks the open archive past damage, handing its entries to
// self.qxOnEntries in batches of packed records and each stretch it could
// not read to self.qxOnSkip, in archive order. Returns the walk's Status.
EMSCRIPTEN_KEEPALIVE int qx_list() {
    if (!g_archive)
        return static_cast<int>(quarnix::Status::invalid_argument);
    try {
        std::vector<unsigned char> batch;
        const auto flush = [&batch] {
            if (!batch.empty())
                qx_on_entries(batch.data(), batch.size());
            batch.clear();
        };
        quarnix::WalkOptions options;
        options.recover = true;
        options.on_skip = [&flush](uint64_t from, uint64_t to) {
            flush();
            qx_on_skip(static_cast<double>(from), static_cast<double>(to));
        };
        const quarnix::Status status = g_archive->for_each_entry(
            [&](const quarnix::Entry& entry) {
                g_entries.push_back(entry);
                put_entry(&batch, entry);
                if (batch.size() >= (size_t{1} << 20))
                    flush();
                return true;
            },
            nullptr, options);
        flush();
        return static_cast<int>(status);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

// Hands entry `index`'s content in windows of at most 1 MiB to
// self.qxOnData (`send` 1), to self.qxOnDataPaced (`send` 2), or only their
// sizes to self.qxOnProgress (`send` 0), checking its CRC-32 as it passes;
// sets
// `*crc` to what the bytes give. Returns read_checked's Status.
EMSCRIPTEN_KEEPALIVE int qx_read(int index, int send, uint32_t* crc) {
    const quarnix::Entry* entry = entry_at(index);
    if (!entry)
        return static_cast<int>(quarnix::Status::invalid_argument);
    try {
        return static_cast<int>(g_archive->read_checked(
            *entry,
            [send](const unsigned char* data, size_t size) {
                if (send == 2)
                    return qx_on_data_paced(data, size) != 0;
                if (send != 0)
                    return qx_on_data(data, size);
                qx_on_progress(static_cast<double>(size));
                return true;
            },
            crc));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

// Starts an archive made at `level` (0 to 9) that goes to self.qxOnData once
// qx_pack_finish writes it, by way of a temporary file below /tmp.
EMSCRIPTEN_KEEPALIVE int qx_pack_begin(int level) {
    g_writer.reset();
    quarnix::WriteOptions options;
    options.level = level;
    options.jobs = 1;
    options.on_entry = [](const std::string& path, uint64_t size, uint64_t compressed_size) {
        qx_on_packed(path.c_str(), static_cast<double>(size), static_cast<double>(compressed_size));
    };
    quarnix::Status status = quarnix::Status::ok;
    g_writer = quarnix::Writer::to_stream(
        [](const unsigned char* data, size_t size) { return qx_on_data(data, size); }, "/tmp",
        options, &status);
    return static_cast<int>(status);
}

// Adds the file at `disk_path` (in the worker's file system) as the entry
// `archive_path`. Returns add_file's Status.
EMSCRIPTEN_KEEPALIVE int qx_pack_add(const char* archive_path, const char* disk_path) {
    if (!g_writer)
        return static_cast<int>(quarnix::Status::invalid_argument);
    return static_cast<int>(g_writer->add_file(archive_path, disk_path));
}

// Writes the archive begun and returns finish()'s Status; the writer is
// gone after.
EMSCRIPTEN_KEEPALIVE int qx_pack_finish() {
    if (!g_writer)
        return static_cast<int>(quarnix::Status::invalid_argument);
    const quarnix::Status status = g_writer->finish();
    g_writer.reset();
    return static_cast<int>(status);
}

// The library's phrase for a Status number.
EMSCRIPTEN_KEEPALIVE const char* qx_status_text(int status) {
    return quarnix::status_text(static_cast<quarnix::Status>(status));
}

}  // extern "C"
