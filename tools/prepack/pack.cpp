#include "pack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "lzss.h"
#include "platform.h"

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

bool collect_files(const std::string& dir, const std::string& skip, bool quiet,
                   std::vector<PackFile>* files) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "prepack: %s: not a directory\n", dir.c_str());
        return false;
    }
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::path rel = entry.path().lexically_relative(dir);
        const std::string shown = entry.path().string();
        if (entry.is_symlink(ec)) {
            if (!quiet)
                std::fprintf(stderr, "prepack: %s: symbolic link skipped\n", shown.c_str());
            continue;
        }
        if (entry.is_directory(ec))
            continue;
        if (!entry.is_regular_file(ec)) {
            if (!quiet)
                std::fprintf(stderr, "prepack: %s: not a regular file, skipped\n", shown.c_str());
            continue;
        }
        if (!skip.empty() && fs::equivalent(entry.path(), skip, ec)) {
            if (!quiet)
                std::fprintf(stderr, "prepack: %s: the archive itself, skipped\n", shown.c_str());
            continue;
        }
        std::string archive_path;
        for (const fs::path& part : rel) {
            const std::string name = part.string();
            if (name.find_first_of(":\\") != std::string::npos) {
                std::fprintf(stderr,
                             "prepack: %s: a name with \":\" or \"\\\" cannot be unpacked safely\n",
                             shown.c_str());
                return false;
            }
            if (!archive_path.empty())
                archive_path += '\\';
            archive_path += name;
        }
        const uint64_t size = entry.file_size(ec);
        files->push_back({archive_path, shown, ec ? 0 : size});
        ec.clear();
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

// The archive goes out through a buffer; the header is written last, at 0.
class ArchiveOut {
  public:
    explicit ArchiveOut(PlatformFile* file) : file_(file) { buffer_.reserve(kSize); }
    bool put(const unsigned char* data, size_t size) {
        if (buffer_.size() + size > kSize && !flush())
            return false;
        if (size >= kSize)
            return platform_write(file_, data, size);
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }
    bool flush() {
        const bool ok = buffer_.empty() || platform_write(file_, buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    bool put_at_start(const unsigned char* data, size_t size) {
        return flush() && platform_write_at(file_, 0, data, size);
    }

  private:
    static constexpr size_t kSize = 1 << 20;
    PlatformFile* file_;
    std::vector<unsigned char> buffer_;
};

// One status line on standard error, rewritten at most ten times a second:
// files and bytes done of the total, the percentage and the rate.
class Progress {
  public:
    Progress(bool shown, const std::vector<PackFile>& files) : shown_(shown) {
        for (const PackFile& f : files)
            total_bytes_ += f.size;
        total_files_ = files.size();
        start_ = last_ = platform_milliseconds();
    }
    void file_done(uint64_t bytes) {
        ++files_;
        bytes_ += bytes;
        const uint64_t now = platform_milliseconds();
        if (shown_ && now - last_ >= 100) {
            last_ = now;
            draw(now);
        }
    }
    // Finishes the line: at the end, and before any error is printed.
    void end() {
        if (!shown_)
            return;
        draw(platform_milliseconds());
        std::fputc('\n', stderr);
        shown_ = false;
    }

  private:
    void draw(uint64_t now) {
        const double seconds = static_cast<double>(now - start_) / 1000.0;
        const double mb = static_cast<double>(bytes_) / 1e6;
        const double total = static_cast<double>(total_bytes_) / 1e6;
        const double done =
            total_bytes_ ? 100.0 * static_cast<double>(bytes_) / static_cast<double>(total_bytes_)
                         : 100.0;
        std::fprintf(stderr, "\rprepack: %zu/%zu files, %.1f/%.1f MB, %3.0f%%, %.1f MB/s   ",
                     files_, total_files_, mb, total, done > 100.0 ? 100.0 : done,
                     seconds > 0 ? mb / seconds : 0.0);
        std::fflush(stderr);
    }

    bool shown_;
    size_t files_ = 0, total_files_ = 0;
    uint64_t bytes_ = 0, total_bytes_ = 0;
    uint64_t start_ = 0, last_ = 0;
};

bool cannot_write(Progress& progress) {
    progress.end();
    std::fprintf(stderr, "prepack: cannot write the archive\n");
    return false;
}

bool too_large(const PackFile& file, Progress& progress) {
    progress.end();
    std::fprintf(stderr, "prepack: %s: the archive would pass 4 GiB - 1 bytes\n",
                 file.disk_path.c_str());
    return false;
}

}  // namespace

bool write_archive(PlatformFile* file, const std::vector<PackFile>& files,
                   const PackOptions& options) {
    ArchiveOut out(file);
    Progress progress(options.progress, files);
    unsigned char header[12] = {};
    if (!out.put(header, sizeof header))
        return cannot_write(progress);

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
            return finish(too_large(file, progress));
        if (!p->read) {
            progress.end();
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
            return finish(too_large(file, progress));

        unsigned char entry[16];
        put_le32(entry, static_cast<uint32_t>(p->content.size()));
        put_le32(entry + 4, static_cast<uint32_t>(p->stream_size));
        put_le32(entry + 8, static_cast<uint32_t>(name_length));
        put_le32(entry + 12, crc32_update(0, p->content.data(), p->content.size()));
        const unsigned char zeros[4] = {};
        if (!out.put(entry, 16) ||
            !out.put(reinterpret_cast<const unsigned char*>(file.archive_path.c_str()),
                     name_length) ||
            !out.put(data, data_size) || !out.put(zeros, pad))
            return finish(cannot_write(progress));
        if (options.verbose) {
            std::fprintf(stderr, "%s: %zu -> %llu bytes%s\n", file.archive_path.c_str(),
                         p->content.size(), static_cast<unsigned long long>(data_size),
                         compressed ? "" : " (stored)");
        }
        offset = end + pad;
        progress.file_done(p->content.size());
    }
    put_le32(header, static_cast<uint32_t>(offset));
    put_le32(header + 8, static_cast<uint32_t>(files.size()));
    if (!out.put_at_start(header, sizeof header))
        return finish(cannot_write(progress));
    progress.end();
    return finish(true);
}
