/*
 * Keeps decoder seek points between mounts in one binary file for each archive file. The layout is
 * the magic, the archive's key, a record count, records of data offset, length and points, and a
 * closing CRC-32. save_index builds this in memory and renames it into place; load_index checks
 * size, key and checksum before it imports the first record. The file's name depends on device and
 * inode alone, so an altered archive finds the old file, and the other key fields then reject it.
 */
#include "mount_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "quarnix/crc32.h"

namespace {

// The last byte is the version: 2 keeps each point's ring, compressed; 1
// (still read) kept none, and the rings are rebuilt as they were.
constexpr char kMagic[8] = {'Q', 'X', 'S', 'E', 'E', 'K', '0', '2'};
constexpr char kFirstVersion = '1';
constexpr size_t kHead = 64 << 10;
constexpr uint64_t kMostIndex = uint64_t{256} << 20;  // no file of ours is larger

// Lowest byte first on any machine: 0x1234 in 4 bytes becomes 34 12 00 00. Bits above the given
// width are dropped; get reads the same order back.
void put(std::string* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

// Adds 44 bytes: five fields of 8 and one of 4. load_index builds its expected bytes with this
// same function, so a change of order or width here makes it reject the files saved before.
void put_key(std::string* out, const ArchiveKey& key) {
    put(out, key.device, 8);
    put(out, key.inode, 8);
    put(out, key.size, 8);
    // The cast keeps the bits of a negative time; the key is compared as bytes and never decoded.
    put(out, static_cast<uint64_t>(key.mtime_sec), 8);
    put(out, static_cast<uint64_t>(key.mtime_nsec), 8);
    put(out, key.head_crc, 4);
}

uint32_t crc_of(const void* data, size_t size) {
    return quarnix::crc32_update(0, static_cast<const unsigned char*>(data), size);
}

// The directories of `path` made, as far as they are missing (0700).
bool make_parents(const std::string& path) {
    // Starting at 1 skips the root, and the part after the last slash is left alone as the file's
    // name. On failure errno still holds mkdir's reason, which save_index reports.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of nothing counts as a failure, since otherwise the loop might never end.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The compressed files of archive `which`, one each, by data offset.
std::map<uint64_t, const FileData*> compressed_files(const MountTree& tree, size_t which) {
    std::map<uint64_t, const FileData*> files;
    for (const MountNode& n : tree.nodes) {
        if (!n.directory && n.file.archive == which && n.file.compressed_size != 0)
            files.emplace(n.file.data_offset, &n.file);
    }
    return files;
}

}  // namespace

bool archive_key(const std::string& name, ArchiveKey* key) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    std::vector<unsigned char> head(kHead);
    ssize_t got = 0;
    const bool ok = fstat(fd, &st) == 0 && (got = pread(fd, head.data(), head.size(), 0)) >= 0;
    close(fd);
    if (!ok)
        return false;
    key->device = st.st_dev;
    key->inode = st.st_ino;
    key->size = static_cast<uint64_t>(st.st_size);
    key->mtime_sec = st.st_mtim.tv_sec;
    key->mtime_nsec = st.st_mtim.tv_nsec;
    // An archive shorter than 64 KiB is summed over the bytes really read, not over the zeros
    // behind them in the buffer.
    key->head_crc = crc_of(head.data(), static_cast<size_t>(got));
    return true;
}

std::string index_path(const ArchiveKey& key) {
    std::string dir;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // Relative values are ignored, so the place of the index does not depend on the working
    // directory. With neither variable usable the result is empty.
    if (cache && cache[0] == '/')
        dir = cache;
    else if (home && home[0] == '/')
        dir = std::string(home) + "/.cache";
    else
        return "";
    // One file an archive file: a changed archive's index takes its place.
    char name[64];
    // Device 0x803 and inode 0x1f give "/quarnix/mount-803-1f.seek". Two full 64-bit numbers need
    // 54 bytes with the closing zero, so the buffer holds them.
    std::snprintf(name, sizeof name, "/quarnix/mount-%llx-%llx.seek",
                  static_cast<unsigned long long>(key.device),
                  static_cast<unsigned long long>(key.inode));
    return dir + name;
}

void load_index(const std::string& path, const ArchiveKey& key, quarnix::Archive* archive,
                const MountTree& tree, size_t which) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<unsigned char> bytes;
    struct stat st;
    // Type and size are checked before the buffer is made, which bounds the memory a strange file
    // can cost.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= kMostIndex) {
        bytes.resize(static_cast<size_t>(st.st_size));
        // A short read empties the buffer, which the size test below then rejects.
        if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            bytes.clear();
    }
    close(fd);
    std::string expected(kMagic, sizeof kMagic);
    put_key(&expected, key);
    // 8 bytes of magic, 44 of key and 4 of count: records start at 56.
    const size_t fixed = expected.size() + 4;
    // An earlier version's file is read as it was written.
    if (bytes.size() >= sizeof kMagic && bytes[sizeof kMagic - 1] == kFirstVersion)
        expected[sizeof kMagic - 1] = kFirstVersion;
    // The size test must stand first: the comparison and the checksum read at both ends of the
    // buffer, and with at least 60 bytes these places exist.
    if (bytes.size() < fixed + 4 ||
        std::memcmp(bytes.data(), expected.data(), expected.size()) != 0 ||
        get(bytes.data() + bytes.size() - 4, 4) != crc_of(bytes.data(), bytes.size() - 4))
        return;  // another archive's, stale, or damaged
    const auto files = compressed_files(tree, which);
    const uint64_t count = get(bytes.data() + expected.size(), 4);
    size_t at = fixed;
    const size_t end = bytes.size() - 4;
    for (uint64_t i = 0; i < count && at + 12 <= end; ++i) {
        const uint64_t offset = get(bytes.data() + at, 8);
        const uint64_t length = get(bytes.data() + at + 8, 4);
        at += 12;
        // Compared with what is left rather than added to the position. Records before this one
        // stay imported.
        if (length > end - at)
            return;
        const auto file = files.find(offset);
        // An offset the tree does not know is passed over by its length, and the next record is
        // still read.
        if (file != files.end()) {
            const quarnix::Entry entry = entry_of(*file->second);
            archive->import_seek_points(entry, bytes.data() + at, static_cast<size_t>(length));
        }
        at += static_cast<size_t>(length);
    }
}

bool save_index(const std::string& path, const ArchiveKey& key, const quarnix::Archive& archive,
                const MountTree& tree, size_t which, std::string* error) {
    // Gathered first because the count, known only after the loop, stands before the records.
    std::string records;
    uint64_t count = 0;
    for (const auto& [offset, file] : compressed_files(tree, which)) {
        const std::string points = archive.export_seek_points(entry_of(*file));
        if (points.empty())
            continue;
        put(&records, offset, 8);
        put(&records, points.size(), 4);
        records += points;
        ++count;
    }
    // Nothing is written then, so an index already at this path stays as it is.
    if (count == 0)
        return true;
    std::string bytes(kMagic, sizeof kMagic);
    put_key(&bytes, key);
    put(&bytes, count, 4);
    bytes += records;
    // The sum is taken before put appends it, so it covers all bytes but its own four, as
    // load_index expects.
    put(&bytes, crc_of(bytes.data(), bytes.size()), 4);
    // In the same folder as the target, since rename cannot cross file systems; the process number
    // keeps two mounts that end together from sharing it.
    const std::string temp = path + ".new-" + std::to_string(getpid());
    if (!make_parents(path)) {
        *error = std::strerror(errno);
        return false;
    }
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    // The data is forced to disk before the rename, so that after a crash the final name does not
    // stand for a file whose bytes never arrived.
    const bool written = write_all(fd, bytes) && fsync(fd) == 0;
    // close may overwrite errno, so the reason of a failed write is kept here for the message.
    const int saved = errno;
    // close stands first so that it runs whether or not the write worked; rename is reached only
    // when both succeeded.
    if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
        *error = std::strerror(written ? errno : saved);
        unlink(temp.c_str());
        return false;
    }
    return true;
}
