#include "mount_read.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "quarnix/quarnix.h"

namespace {

// A stretch read ahead of the checked bytes, with its CRC-32: the kernel asks
// for several stretches of a file at once, and they are answered in any order.
struct Piece {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
};

// Stretches ahead beyond this are not followed: random reads never complete
// a pass in order, and their check costs no memory.
constexpr size_t kMostAhead = 64;

enum class Checked : unsigned char { reading, passed, failed };

// The locks of the checks, shared by files in turn.
std::array<std::mutex, 64> check_locks;

}  // namespace

struct FileCheck {
    uint64_t next = 0;  // bytes from the start checked in order
    uint32_t crc = 0;   // theirs
    Checked state = Checked::reading;
    bool short_told = false;
    std::vector<Piece> ahead;  // by offset
};

ReadPath::ReadPath() = default;
ReadPath::~ReadPath() = default;

void start_checks(ReadPath* r) {
    r->checks.assign(r->tree->nodes.size(), FileCheck());
}

namespace {

// Takes the stretch [offset, offset + size) with its CRC into `c`; true when
// it completes the file's first pass.
bool take(FileCheck& c, uint64_t offset, uint64_t size, uint32_t crc, uint64_t file_size) {
    if (offset > c.next) {
        const auto at =
            std::lower_bound(c.ahead.begin(), c.ahead.end(), offset,
                             [](const Piece& p, uint64_t value) { return p.offset < value; });
        if (c.ahead.size() < kMostAhead && (at == c.ahead.end() || at->offset != offset))
            c.ahead.insert(at, Piece{offset, size, crc});
        return false;
    }
    if (offset < c.next)
        return false;  // read again: already counted
    c.crc = quarnix::crc32_combine(c.crc, crc, size);
    c.next += size;
    // Stretches that now follow on; any that overlap the checked bytes are
    // of no more use.
    while (!c.ahead.empty() && c.ahead.front().offset <= c.next) {
        const Piece p = c.ahead.front();
        c.ahead.erase(c.ahead.begin());
        if (p.offset == c.next) {
            c.crc = quarnix::crc32_combine(c.crc, p.crc, p.size);
            c.next += p.size;
        }
    }
    return c.next == file_size;
}

}  // namespace

int read_file(ReadPath& r, size_t index, uint64_t offset, unsigned char* buffer, size_t size,
              size_t* got) {
    const MountNode& node = r.tree->nodes[index];
    const FileData& file = node.file;
    FileCheck& c = r.checks[index];
    std::mutex& lock = check_locks[index % check_locks.size()];
    {
        std::lock_guard<std::mutex> hold(lock);
        if (c.state == Checked::failed)
            return EIO;
    }
    *got = 0;
    const quarnix::Entry entry = entry_of(file);
    const quarnix::Status status =
        r.archives[file.archive]->read_at(entry, offset, buffer, size, got);
    const bool whole = status == quarnix::Status::ok &&
                       (*got == size || offset + *got >= static_cast<uint64_t>(file.size));
    if (!whole) {
        // A reply shorter than asked would end the file there for the
        // kernel: the whole read fails instead.
        std::lock_guard<std::mutex> hold(lock);
        if (!c.short_told) {
            c.short_told = true;
            std::fprintf(
                stderr, "pre: %s: %s: %s\n", r.names[file.archive].c_str(),
                path_of(*r.tree, index).c_str(),
                quarnix::status_text(status == quarnix::Status::ok ? quarnix::Status::read_failed
                                                                   : status));
        }
        return EIO;
    }
    if (*got == 0)
        return 0;
    uint32_t crc = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (c.state != Checked::reading)
            return c.state == Checked::failed ? EIO : 0;
        // Worked out only for stretches that can count.
        if (offset < c.next)
            return 0;
    }
    crc = quarnix::crc32_update(0, buffer, *got);
    std::lock_guard<std::mutex> hold(lock);
    if (c.state != Checked::reading)
        return c.state == Checked::failed ? EIO : 0;
    if (!take(c, offset, *got, crc, file.size))
        return 0;
    c.ahead.clear();
    c.ahead.shrink_to_fit();
    if (c.crc == file.crc) {
        c.state = Checked::passed;
        return 0;
    }
    c.state = Checked::failed;
    std::fprintf(stderr, "pre: %s: %s: CRC-32 mismatch (stored %08X, computed %08X)\n",
                 r.names[file.archive].c_str(), path_of(*r.tree, index).c_str(), file.crc, c.crc);
    return EIO;
}
