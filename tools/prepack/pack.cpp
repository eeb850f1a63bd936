#include "pack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "lzss.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxArchive = 0xFFFFFFFFu;

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool read_whole(const std::string& path, std::vector<unsigned char>* content) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return false;
    content->clear();
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        content->insert(content->end(), buf, buf + n);
    bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool collect_files(const std::string& dir, const std::string& skip, std::vector<PackFile>* files) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "prepack: %s: not a directory\n", dir.c_str());
        return false;
    }
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::path rel = entry.path().lexically_relative(dir);
        if (entry.is_symlink(ec)) {
            std::fprintf(stderr, "prepack: %s: symbolic link skipped\n", entry.path().c_str());
            continue;
        }
        if (entry.is_directory(ec))
            continue;
        if (!entry.is_regular_file(ec)) {
            std::fprintf(stderr, "prepack: %s: not a regular file, skipped\n",
                         entry.path().c_str());
            continue;
        }
        if (!skip.empty() && fs::equivalent(entry.path(), skip, ec)) {
            std::fprintf(stderr, "prepack: %s: the archive itself, skipped\n",
                         entry.path().c_str());
            continue;
        }
        std::string archive_path;
        for (const fs::path& part : rel) {
            const std::string name = part.string();
            if (name.find_first_of(":\\") != std::string::npos) {
                std::fprintf(stderr,
                             "prepack: %s: a name with \":\" or \"\\\" cannot be unpacked safely\n",
                             entry.path().c_str());
                return false;
            }
            if (!archive_path.empty())
                archive_path += '\\';
            archive_path += name;
        }
        files->push_back({archive_path, entry.path().string()});
    }
    if (ec) {
        std::fprintf(stderr, "prepack: %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files->begin(), files->end(),
              [](const PackFile& a, const PackFile& b) { return a.archive_path < b.archive_path; });
    return true;
}

namespace {

// One file read and, unless stored, compressed: the work that runs in parallel.
struct Packed {
    std::vector<unsigned char> content;
    std::vector<unsigned char> stream;
    uint64_t stream_size = 0;  // 0: stored
    bool read = false;
    bool too_large = false;  // could not be held even as the only entry; not read
};

void pack_one(const PackFile& file, const PackOptions& options, Packed* packed) {
    // Refused unread: no archive could hold it after its header and path.
    std::error_code ec;
    const uint64_t size = fs::file_size(file.disk_path, ec);
    if (!ec && 12 + 16 + file.archive_path.size() + 1 + size > kMaxArchive) {
        packed->too_large = true;
        return;
    }
    packed->read = read_whole(file.disk_path, &packed->content);
    const std::vector<unsigned char>& content = packed->content;
    if (!packed->read || options.store || content.empty())
        return;
    // Compressed only where the stream is shorter than the file; a capacity
    // of size - 1 makes the encoder give up on anything longer.
    packed->stream.resize(lzss_compress_bound(content.size()));
    packed->stream_size = lzss_compress(packed->stream.data(), content.size() - 1, content.data(),
                                        content.size(), options.level);
}

bool too_large(const PackFile& file) {
    std::fprintf(stderr, "prepack: %s: the archive would pass 4 GiB - 1 bytes\n",
                 file.disk_path.c_str());
    return false;
}

bool cannot_write() {
    std::fprintf(stderr, "prepack: cannot write the archive\n");
    return false;
}

}  // namespace

bool write_archive(FILE* out, const std::vector<PackFile>& files, const PackOptions& options) {
    unsigned char header[12] = {};
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header)
        return cannot_write();

    // Workers read and compress files ahead of the writer, at most `window`
    // files ahead, and the writer takes them strictly in order, so the
    // archive is the same whatever the number of jobs.
    const size_t jobs = options.jobs > 0 ? static_cast<size_t>(options.jobs) : 1;
    const size_t window = 2 * jobs;
    std::vector<std::unique_ptr<Packed>> done(files.size());
    std::mutex mutex;
    std::condition_variable changed;
    size_t written = 0;
    bool stop = false;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; (k = next++) < files.size();) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stop || k < written + window; });
                if (stop)
                    return;
            }
            auto packed = std::make_unique<Packed>();
            pack_one(files[k], options, packed.get());
            std::lock_guard<std::mutex> lock(mutex);
            done[k] = std::move(packed);
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (size_t t = 0; t < std::min(jobs, files.size()); ++t)
        workers.emplace_back(work);
    auto finish = [&](bool ok) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (std::thread& t : workers)
            t.join();
        return ok;
    };

    uint64_t offset = sizeof header;
    for (size_t k = 0; k < files.size(); ++k) {
        const PackFile& file = files[k];
        std::unique_ptr<Packed> p;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return done[k] != nullptr; });
            p = std::move(done[k]);
            written = k + 1;
        }
        changed.notify_all();
        if (p->too_large)
            return finish(too_large(file));
        if (!p->read) {
            std::fprintf(stderr, "prepack: %s: cannot be read\n", file.disk_path.c_str());
            return finish(false);
        }
        const bool compressed = p->stream_size != 0;
        const unsigned char* data = compressed ? p->stream.data() : p->content.data();
        const uint64_t data_size = compressed ? p->stream_size : p->content.size();
        const uint64_t name_length = file.archive_path.size() + 1;
        const uint64_t end = offset + 16 + name_length + data_size;
        const size_t pad = static_cast<size_t>((4 - end % 4) % 4);
        if (p->content.size() > kMaxArchive || end + pad > kMaxArchive)
            return finish(too_large(file));

        unsigned char entry[16];
        put_le32(entry, static_cast<uint32_t>(p->content.size()));
        put_le32(entry + 4, static_cast<uint32_t>(p->stream_size));
        put_le32(entry + 8, static_cast<uint32_t>(name_length));
        put_le32(entry + 12, crc32_update(0, p->content.data(), p->content.size()));
        const unsigned char zeros[4] = {};
        if (std::fwrite(entry, 1, 16, out) != 16 ||
            std::fwrite(file.archive_path.c_str(), 1, name_length, out) != name_length ||
            std::fwrite(data, 1, data_size, out) != data_size ||
            std::fwrite(zeros, 1, pad, out) != pad)
            return finish(cannot_write());
        if (options.verbose) {
            std::fprintf(stderr, "%s: %zu -> %llu bytes%s\n", file.archive_path.c_str(),
                         p->content.size(), static_cast<unsigned long long>(data_size),
                         compressed ? "" : " (stored)");
        }
        offset = end + pad;
    }
    put_le32(header, static_cast<uint32_t>(offset));
    put_le32(header + 8, static_cast<uint32_t>(files.size()));
    if (std::fseek(out, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, out) != 12)
        return finish(cannot_write());
    return finish(true);
}
