// What tells a PRE archive, damaged or whole, from a file of another kind.
#include <cstring>
#include <memory>
#include <new>

#include "format/format.h"
#include "reader/archive_impl.h"

namespace quarnix {

namespace {

// Where the first entry is looked for: within the first bytes. From a pipe
// whose end is not met by then, up to a little more, to learn its length
// where that can be had: all of it stays in the pipe's window (2 MiB, of
// which 128 KiB are kept behind any read), so the walk reads it again.
constexpr size_t kProbeSize = 64 << 10;
constexpr size_t kPipeProbeSize = 1 << 20;

}  // namespace

Status probe_source(const Source& source) {
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[kProbeSize]);
    if (!bytes)
        return Status::no_memory;
    size_t got = source.read_at(0, bytes.get(), kProbeSize);
    if (got == kProbeSize && source.sequential()) {
        bytes.reset(new (std::nothrow) unsigned char[kPipeProbeSize]);
        if (!bytes)
            return Status::no_memory;
        got = source.read_at(0, bytes.get(), kPipeProbeSize);
    }
    const unsigned char* head = bytes.get();
    // From a pipe the length is exact once its end has been met.
    const uint64_t length = source.length();
    if (got < kArchiveHeaderSize)
        return length < kArchiveHeaderSize || got == length ? Status::not_an_archive
                                                            : Status::read_failed;
    const ArchiveHeader header = parse_archive_header(head);
    // A header that ends its entries past the file cannot be true, yet a
    // truncated archive has one too: it is told apart by a first entry that
    // can be read. A count of 0 with such an end is no archive's.
    if (header.end_offset <= kArchiveHeaderSize || header.end_offset <= length)
        return Status::ok;
    if (header.entry_count == 0)
        return Status::not_an_archive;
    const uint64_t fields = kArchiveHeaderSize + kEntryHeaderSize;
    if (fields > length)
        return Status::not_an_archive;
    if (fields > got)
        return Status::ok;  // cannot be told from the bytes there are
    const EntryHeader entry = parse_entry_header(head + kArchiveHeaderSize);
    const uint64_t path_end = fields + entry.name_length;
    if (path_end + data_length(entry) > length)
        return Status::not_an_archive;
    const uint64_t seen = path_end < got ? path_end : got;
    if (!std::memchr(head + fields, 0, static_cast<size_t>(seen - fields)))
        return seen == path_end ? Status::not_an_archive : Status::ok;
    return Status::ok;
}

}  // namespace quarnix
