// PRE archives: the walk over an archive, the output of each entry and the
// directories its path names.
//
// Layout (all numbers unsigned 32-bit little-endian, offsets from the first
// byte of the file):
//   header, 12 bytes: end_offset (an entry is read only if it begins below
//   it), 4 unread bytes, entry_count (only tested for 0).
//   entries from offset 12, each: uncompressed_size, compressed_size (0 for a
//   stored entry), name_length, crc; then the path field of name_length bytes
//   holding a NUL-terminated path; then the data (compressed_size bytes of LZSS
//   stream, or uncompressed_size bytes verbatim); then pad bytes up to the next
//   multiple of 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PlatformDir;
struct PlatformFile;

// One entry's header, and its path as read from the archive (a copy owned by
// the walk, which the entry output rewrites in place).
struct _PRE {
    uint32_t uncompressed_size;
    uint32_t compressed_size;
    uint32_t name_length;
    uint32_t crc;
    char* name;
};

// The archive as the walk reads it: bytes at offsets of a stream of known
// length. Reads may come from several threads at once.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The stream's length in bytes.
    virtual uint64_t length() const = 0;
    // Reads up to `size` bytes at `offset` into `buffer` and returns how many
    // arrived: fewer than `size` only where the stream ends or fails.
    virtual size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const = 0;
    // Appends `size` bytes at `offset` to `out`, through `buffer` or without
    // it. Returns how many were read; `*write_failed` tells whether `out` took
    // them all. This one reads into `buffer` and writes from it.
    virtual uint64_t copy_to(uint64_t offset, uint64_t size, PlatformFile* out,
                             unsigned char* buffer, size_t buffer_size, bool* write_failed) const;
};

// An open archive file as a ByteSource; stored entries are copied file to file.
class FileSource : public ByteSource {
  public:
    FileSource(PlatformFile* file, uint64_t length) : file_(file), length_(length) {}
    uint64_t length() const override { return length_; }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override;
    uint64_t copy_to(uint64_t offset, uint64_t size, PlatformFile* out, unsigned char* buffer,
                     size_t buffer_size, bool* write_failed) const override;

  private:
    PlatformFile* file_;
    uint64_t length_;
};

// Bytes in memory as a ByteSource, for tests and fuzzers; the bytes must
// outlive it.
class MemorySource : public ByteSource {
  public:
    MemorySource(const unsigned char* data, uint64_t length) : data_(data), length_(length) {}
    uint64_t length() const override { return length_; }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override;

  private:
    const unsigned char* data_;
    uint64_t length_;
};

// The number of content workers a walk uses: QUARNIX_JOBS when it is a whole
// number from 1 to 256, the number of processors otherwise.
int extraction_jobs();

// Lists and extracts every entry of `source` (at most 4 GiB - 1 bytes long)
// below the working directory, the output root, with `jobs` content workers
// (1: everything on this thread). Prints to standard output in archive order;
// the listing and the files are the same for every number of jobs. A damaged
// entry or a failed read is reported in its place and ends the walk; the
// entries before it are handled as usual.
void walk_archive(const ByteSource& source, int jobs);

// True when `path` may be extracted: it does not begin with a separator ("\\"
// or "/"), holds no ":" and has no component that is exactly "..". Reads up
// to the NUL; changes nothing.
bool check_path(const char* path);

// True when a component of `path` names a device on this platform (see
// platform_is_device_name), so that no file could be made for it.
bool names_device(const char* path);

// An open directory, closed when the last holder lets it go.
using DirHandle = std::shared_ptr<PlatformDir>;

// Opens the working directory as the output root; null when it cannot.
DirHandle open_output_root();

// The keys by which the names of entries in flight are compared: one for each
// directory component of `path` (the path up to it), then one for the whole
// path. Components are joined by "/", "." components are left out, and where
// the platform's names fold case they are compared without case and without
// the trailing dots and spaces it drops. Sets `*temp_like` when a component
// begins as a temporary name does.
std::vector<std::string> path_keys(const char* path, bool* temp_like);

// The directories of the previous entry's path, still open, so that an entry
// in the same directory opens none of them again.
struct DirChain {
    DirHandle root;  // the output root as it was when the walk began
    std::vector<std::string> names;
    std::vector<DirHandle> dirs;  // dirs[i] is names[0..i] below the root
};

// Opens (making what is missing) every directory component of `path` (all but
// the part after the last separator) inside `chain->root`, one below the
// other, never through a link, and rewrites each "/" it passes to "\\" in
// place. Runs of separators count once. Returns the directory that holds the
// file and sets `*file_name` to the part after the last separator; null at the
// first component that can be neither opened nor made, or when the chain has
// no root; the rest of the path is then not rewritten.
DirHandle mkdirs(DirChain* chain, char* path, const char** file_name);
