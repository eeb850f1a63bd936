// Writing a PRE archive: files and bytes in the order they are added, each
// compressed with LZSS where that makes it smaller, in blocks on all cores.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quarnix/archive.h"
#include "quarnix/status.h"

namespace quarnix {

struct WriteOptions {
    int level = 6;  // 0: store every entry; 1 fastest .. 9 smallest
    int jobs = 0;   // blocks of 1 MiB read and encoded at once; 0: one per processor
    // Called on finish()'s thread after each entry is written, in order:
    // its archive path, its size and its stream's length (0: stored).
    std::function<void(const std::string& archive_path, uint64_t size, uint64_t compressed_size)>
        on_entry;
    // Polled by finish() between blocks of 1 MiB and between windows of the
    // copy to a stream; once it reads true finish() ends within a block's
    // work and returns cancelled, the temporary file removed. Null: never.
    const std::atomic<bool>* cancel = nullptr;
};

class Writer {
  public:
    ~Writer();  // a writer that did not finish removes its temporary file
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Starts the archive at `path`: creates a temporary file beside it, which
    // becomes `path` only when finish() succeeds and then keeps the
    // permissions of the file it replaces. Null on failure, with `*status`
    // (if given) cannot_create (also for a file at `path` that the caller
    // could not write) or no_memory, and `*reason` (if given) the system's
    // text for it, such as "Permission denied".
    static std::unique_ptr<Writer> create(const std::string& path, const WriteOptions& options,
                                          Status* status = nullptr, std::string* reason = nullptr);

    // Starts an archive that goes whole, front to back, to `write` (standard
    // output, a pipe, a device) once finish() has written it: first to a
    // temporary file in the directory `temp_dir`, since each entry's header
    // is known only after its data. Null on failure, as create().
    static std::unique_ptr<Writer> to_stream(Sink write, const std::string& temp_dir,
                                             const WriteOptions& options, Status* status = nullptr,
                                             std::string* reason = nullptr);

    // Adds the file at `disk_path` (of any length) as the entry
    // `archive_path`. Only its size is taken now; it is read in finish(),
    // once, without following a link at its last component, and must then
    // be a regular file of that size that does not change while it is read
    // (size, modification and change times), else changed.
    // Returns ok, cannot_open (no regular file there), unsafe_path
    // (check_path_here refuses the name, or it is empty), no_memory, or
    // invalid_argument after finish().
    Status add_file(const std::string& archive_path, const std::string& disk_path);

    // The same for a file whose size the caller has just found (walking a
    // directory, say): `size` is the size it must have when it is read.
    Status add_file(const std::string& archive_path, const std::string& disk_path, uint64_t size);

    // Adds a copy of `size` bytes at `data` as the entry `archive_path`.
    // Returns as add_file does.
    Status add_bytes(const std::string& archive_path, const void* data, size_t size);

    // Writes every entry in the order added, then moves the archive to its
    // path. Memory stays below 64 MiB plus 16 MiB a job whatever the entries'
    // sizes; the archive is the same for any number of jobs. Returns ok, or
    // cannot_open, read_failed or changed (a file, see failed_path()),
    // no_memory, too_large (the archive would pass 4 GiB - 1 bytes: found
    // before anything is read where the sizes alone show it), write_failed,
    // cannot_create (the rename), invalid_argument (called twice),
    // cancelled (options.cancel was seen set). After a
    // failure nothing is left at the path but what stood there before.
    Status finish();

    // The disk path (or, for add_bytes, the archive path) of the entry that
    // the last failure concerns; empty when it concerns the archive itself.
    const std::string& failed_path() const;

    // The temporary file's path until finish() succeeds, empty after: for a
    // program that removes it when a signal stops it.
    const std::string& temporary_path() const;

    struct Impl;  // the library's own

  private:
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix
