#include "pack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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

// Eight tables for taking eight bytes at a time; the first is the bytewise one.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t n = 0; n < 256; ++n)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();

uint32_t le32_at(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t size) {
    crc = ~crc;
    for (; size >= 8; size -= 8, data += 8) {
        const uint32_t lo = crc ^ le32_at(data), hi = le32_at(data + 4);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][lo >> 8 & 0xFF] ^ kCrc[5][lo >> 16 & 0xFF] ^
              kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xFF] ^ kCrc[2][hi >> 8 & 0xFF] ^
              kCrc[1][hi >> 16 & 0xFF] ^ kCrc[0][hi >> 24];
    }
    for (; size > 0; --size, ++data)
        crc = kCrc[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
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

constexpr size_t kHistory = kLzssHistory;

// One block of one file: the unit that workers read, check and encode.
struct Task {
    size_t file;      // index into the files
    uint64_t offset;  // of the block in its file
    size_t size;      // at most kLzssBlock; 0 only for an empty file
    bool first, last;
};

enum class Outcome { kPending, kDone, kCannotRead, kChanged, kNoMemory };

// A task's block read and encoded, from the worker that ran it to the writer.
struct Slot {
    std::vector<unsigned char> image;  // the block's history, then the block
    LzssItems items;
    Outcome outcome = Outcome::kPending;
};

// Reads the block of `task` and the bytes before it into `slot`, then checks
// and encodes it with the worker's `scratch`. The size the file had when it
// was found is the size that is packed: a file that is now shorter or longer
// is reported as changed.
void run_task(const Task& task, const PackFile& file, const PackOptions& options,
              LzssScratch* scratch, Slot* slot) {
    slot->image.resize(kHistory + task.size);
    unsigned char* image = slot->image.data();
    PlatformFile* in = platform_open_archive(file.disk_path.c_str());
    if (!in) {
        slot->outcome = Outcome::kCannotRead;
        return;
    }
    uint64_t length = 0;
    const bool sized = platform_file_length(in, &length);
    const size_t before = task.first ? 0 : kHistory;
    std::memset(image, ' ', kHistory - before);
    const size_t want = before + task.size;
    const size_t got = platform_read_at(in, task.offset - before, image + kHistory - before, want);
    unsigned char extra;
    const bool more = task.last && platform_read_at(in, task.offset + task.size, &extra, 1) == 1;
    platform_close(in);
    if (got != want || more) {
        slot->outcome = sized && length == file.size ? Outcome::kCannotRead : Outcome::kChanged;
        return;
    }
    if (!options.store &&
        !lzss_encode_block(image, task.size, task.offset, options.level, &slot->items, scratch)) {
        slot->outcome = Outcome::kNoMemory;
        return;
    }
    slot->outcome = Outcome::kDone;
}

// The archive goes out front to back through a buffer; an entry's fields are
// patched once its data is known, and its data may be taken back and written
// again stored.
class ArchiveOut {
  public:
    explicit ArchiveOut(PlatformFile* file) : file_(file) { buffer_.reserve(kSize); }

    uint64_t offset() const { return start_ + buffer_.size(); }

    bool put(const unsigned char* data, size_t size) {
        if (buffer_.size() + size > kSize && !flush())
            return false;
        if (size >= kSize) {
            if (!platform_write_at(file_, start_, data, size))
                return false;
            start_ += size;
            return true;
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    // Writes `data` at `at`, which lies before offset().
    bool put_at(uint64_t at, const unsigned char* data, size_t size) {
        if (at >= start_) {
            std::memcpy(buffer_.data() + (at - start_), data, size);
            return true;
        }
        return flush() && platform_write_at(file_, at, data, size);
    }

    // Drops what was put from `at` on.
    bool rewind(uint64_t at) {
        if (at >= start_) {
            buffer_.resize(at - start_);
            return true;
        }
        buffer_.clear();
        start_ = at;
        return true;
    }

    // Writes what is left and cuts the file where the archive ends.
    bool finish() { return flush() && platform_truncate(file_, start_); }

  private:
    bool flush() {
        const bool ok =
            buffer_.empty() || platform_write_at(file_, start_, buffer_.data(), buffer_.size());
        start_ += buffer_.size();
        buffer_.clear();
        return ok;
    }

    static constexpr size_t kSize = 1 << 20;
    PlatformFile* file_;
    uint64_t start_ = 0;  // where the buffer goes in the file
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

bool fail(Progress& progress, const char* what, const char* message) {
    progress.end();
    if (what)
        std::fprintf(stderr, "prepack: %s: %s\n", what, message);
    else
        std::fprintf(stderr, "prepack: %s\n", message);
    return false;
}

constexpr char kTooLarge[] = "the archive would pass 4 GiB - 1 bytes";

uint64_t entry_end(uint64_t offset, const PackFile& file, uint64_t data_size) {
    const uint64_t end = offset + 16 + file.archive_path.size() + 1 + data_size;
    return end + (4 - end % 4) % 4;
}

// The first file that no archive could hold: one whose entry alone passes the
// limit or, when every file is stored, the one where the archive would.
const PackFile* refused_unread(const std::vector<PackFile>& files, bool store) {
    uint64_t offset = 12;
    for (const PackFile& file : files) {
        if (entry_end(12, file, file.size) > kMaxArchive)
            return &file;
        offset = entry_end(offset, file, file.size);
        if (store && offset > kMaxArchive)
            return &file;
    }
    return nullptr;
}

// The file's content stored in place of a stream that came out no shorter:
// read again, and checked against the CRC of what was read the first time.
bool put_stored_again(ArchiveOut& out, const PackFile& file, uint32_t crc, Progress& progress) {
    PlatformFile* in = platform_open_archive(file.disk_path.c_str());
    if (!in)
        return fail(progress, file.disk_path.c_str(), "cannot be read");
    std::vector<unsigned char> buffer(kLzssBlock);
    uint32_t again = 0;
    bool ok = true;
    for (uint64_t at = 0; ok && at < file.size; at += buffer.size()) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), file.size - at));
        ok = platform_read_at(in, at, buffer.data(), want) == want;
        again = crc32_update(again, buffer.data(), want);
        ok = ok && out.put(buffer.data(), want);
    }
    platform_close(in);
    if (!ok || again != crc)
        return fail(progress, file.disk_path.c_str(), "changed while it was read");
    return true;
}

}  // namespace

bool write_archive(PlatformFile* file, const std::vector<PackFile>& files,
                   const PackOptions& options) {
    Progress progress(options.progress, files);
    if (const PackFile* refused = refused_unread(files, options.store))
        return fail(progress, refused->disk_path.c_str(), kTooLarge);

    std::vector<Task> tasks;
    for (size_t k = 0; k < files.size(); ++k) {
        uint64_t at = 0;
        do {
            const size_t size =
                static_cast<size_t>(std::min<uint64_t>(kLzssBlock, files[k].size - at));
            tasks.push_back({k, at, size, at == 0, at + size == files[k].size});
            at += size;
        } while (at < files[k].size);
    }

    // Workers take the tasks in order and the writer retires them strictly in
    // order, so the archive is the same whatever the number of jobs. A task
    // may start once the tasks in flight with it, from the oldest not yet
    // retired, weigh no more than the budget: memory is bounded by bytes, and
    // one large block does not hold up the small files behind it.
    const size_t jobs = options.jobs > 0 ? static_cast<size_t>(options.jobs) : 1;
    const uint64_t budget = (2 * jobs + 4) * kLzssBlock;
    const uint64_t per_task = 64 << 10;  // what a task holds beyond its bytes
    std::vector<Slot> slots(budget / per_task);
    std::vector<size_t> start_after(tasks.size());  // retired tasks that task t needs
    uint64_t weight = 0;
    for (size_t t = 0, oldest = 0; t < tasks.size(); ++t) {
        weight += tasks[t].size + per_task;
        for (; oldest < t && (weight > budget || t - oldest >= slots.size()); ++oldest)
            weight -= tasks[oldest].size + per_task;
        start_after[t] = oldest;
    }
    std::mutex mutex;
    std::condition_variable done;  // the writer waits for a task
    // A worker waits on the one of the task whose retiring lets it start.
    std::vector<std::condition_variable> free(slots.size());
    size_t retired = 0;
    bool stop = false;
    // Retired slots keep their buffers for the next tasks, a few of them, so
    // that blocks after the first are read and encoded into memory already
    // mapped; the rest is freed.
    std::vector<Slot> spare;
    const size_t max_spare = jobs + 1;
    std::atomic<size_t> next{0};
    auto work = [&] {
        LzssScratch scratch;
        for (size_t t; (t = next++) < tasks.size();) {
            Slot result;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (start_after[t] > 0)
                    free[(start_after[t] - 1) % slots.size()].wait(
                        lock, [&] { return stop || retired >= start_after[t]; });
                if (stop)
                    return;
                if (!spare.empty()) {
                    result = std::move(spare.back());
                    spare.pop_back();
                }
            }
            run_task(tasks[t], files[tasks[t].file], options, &scratch, &result);
            std::lock_guard<std::mutex> lock(mutex);
            slots[t % slots.size()] = std::move(result);
            done.notify_one();
        }
    };
    std::vector<std::thread> workers;
    for (size_t t = 0; t < std::min(jobs, tasks.size()); ++t)
        workers.emplace_back(work);
    auto finish = [&](bool ok) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        for (std::condition_variable& c : free)
            c.notify_all();
        for (std::thread& t : workers)
            t.join();
        return ok;
    };

    ArchiveOut out(file);
    unsigned char header[12] = {};
    if (!out.put(header, sizeof header))
        return finish(fail(progress, nullptr, "cannot write the archive"));
    std::vector<unsigned char> joined;
    LzssJoin join;
    uint64_t entry = 0, data = 0;  // where the entry and its data begin
    uint32_t crc = 0;
    for (size_t t = 0; t < tasks.size(); ++t) {
        const Task& task = tasks[t];
        const PackFile& pf = files[task.file];
        Slot& slot = slots[t % slots.size()];
        {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [&] { return slot.outcome != Outcome::kPending; });
        }
        const Outcome outcome = slot.outcome;
        if (outcome == Outcome::kCannotRead)
            return finish(fail(progress, pf.disk_path.c_str(), "cannot be read"));
        if (outcome == Outcome::kChanged)
            return finish(fail(progress, pf.disk_path.c_str(), "changed while it was read"));
        if (outcome == Outcome::kNoMemory)
            return finish(fail(progress, pf.disk_path.c_str(), "not enough memory to pack it"));

        bool ok = true;
        if (task.first) {
            entry = out.offset();
            unsigned char fields[16] = {};
            ok = out.put(fields, sizeof fields) &&
                 out.put(reinterpret_cast<const unsigned char*>(pf.archive_path.c_str()),
                         pf.archive_path.size() + 1);
            data = out.offset();
            crc = 0;
            lzss_join_init(&join);
        }
        // The writer takes the CRC as it goes, off the workers' path: with
        // one job it runs beside the encoder.
        const unsigned char* block = slot.image.data() + kHistory;
        crc = crc32_update(crc, block, task.size);
        if (options.store) {
            ok = ok && out.put(block, task.size);
        } else {
            joined.resize(lzss_join_bound(slot.items));
            ok = ok && out.put(joined.data(), lzss_join(&join, slot.items, joined.data()));
            if (task.last)
                ok = ok && out.put(joined.data(), lzss_join_end(&join, joined.data()));
        }
        if (task.last) {
            // Compressed only where that makes it smaller.
            uint64_t stream = out.offset() - data;
            if (stream >= pf.size) {
                ok = ok && out.rewind(data);
                if (ok && task.first)
                    ok = out.put(block, task.size);
                else if (ok && !put_stored_again(out, pf, crc, progress))
                    return finish(false);
                stream = 0;
            }
            const unsigned char zeros[4] = {};
            const uint64_t end = entry_end(entry, pf, stream ? stream : pf.size);
            if (end > kMaxArchive)
                return finish(fail(progress, pf.disk_path.c_str(), kTooLarge));
            unsigned char fields[16];
            put_le32(fields, static_cast<uint32_t>(pf.size));
            put_le32(fields + 4, static_cast<uint32_t>(stream));
            put_le32(fields + 8, static_cast<uint32_t>(pf.archive_path.size() + 1));
            put_le32(fields + 12, crc);
            ok = ok && out.put(zeros, static_cast<size_t>(end - out.offset())) &&
                 out.put_at(entry, fields, sizeof fields);
            if (options.verbose) {
                std::fprintf(stderr, "%s: %llu -> %llu bytes%s\n", pf.archive_path.c_str(),
                             static_cast<unsigned long long>(pf.size),
                             static_cast<unsigned long long>(stream ? stream : pf.size),
                             stream ? "" : " (stored)");
            }
            progress.file_done(pf.size);
        }
        if (!ok)
            return finish(fail(progress, nullptr, "cannot write the archive"));
        Slot used = std::move(slot);
        slot = Slot();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (spare.size() < max_spare)
                spare.push_back(std::move(used));
            retired = t + 1;
        }
        free[t % slots.size()].notify_all();
    }
    put_le32(header, static_cast<uint32_t>(out.offset()));
    put_le32(header + 8, static_cast<uint32_t>(files.size()));
    if (!out.put_at(0, header, sizeof header) || !out.finish())
        return finish(fail(progress, nullptr, "cannot write the archive"));
    progress.end();
    return finish(true);
}
