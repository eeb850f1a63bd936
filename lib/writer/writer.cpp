#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/lzss_block.h"
#include "format/format.h"
#include "platform/platform.h"
#include "quarnix/crc32.h"
#include "quarnix/extract.h"
#include "quarnix/writer.h"

namespace quarnix {

namespace {

// What the writer was asked for, as the workers use it.
struct Settings {
    bool store = false;  // no compression at all
    int level = 6;       // 1..9
    int jobs = 1;
    std::function<void(const std::string&, uint64_t, uint64_t)> on_entry;
};

}  // namespace

namespace {

constexpr size_t kHistory = kLzssHistory;

// One entry to write: a file read when the archive is written, or bytes held.
struct Item {
    std::string archive_path;
    std::string disk_path;  // empty for bytes
    std::vector<unsigned char> bytes;
    uint64_t size = 0;  // when it was added
};

// What is shown of an item in failed_path().
const std::string& shown(const Item& item) {
    return item.disk_path.empty() ? item.archive_path : item.disk_path;
}

// Where an item's bytes are read from: its file, opened anew for each block
// so that any number of workers read at once, or its bytes.
class ItemReader {
  public:
    // A file is opened without following a link and without waiting: what
    // is no longer a regular file since it was added has changed.
    explicit ItemReader(const Item& item) : item_(item) {
        if (!item.disk_path.empty())
            file_ = platform_open_regular(item.disk_path.c_str(), &not_regular_);
    }
    ~ItemReader() {
        if (file_)
            platform_close(file_);
    }
    bool opened() const { return item_.disk_path.empty() || file_; }
    bool not_regular() const { return not_regular_; }
    // The length now, when it can be had.
    bool length(uint64_t* length) const {
        if (!file_) {
            *length = item_.bytes.size();
            return true;
        }
        return platform_file_length(file_, length);
    }
    // What shows a change; bytes held never change.
    bool stamp(FileStamp* stamp) const {
        if (!file_) {
            *stamp = FileStamp();
            return true;
        }
        return platform_file_stamp(file_, stamp);
    }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const {
        if (file_)
            return platform_read_at(file_, offset, buffer, size);
        if (offset >= item_.bytes.size())
            return 0;
        const uint64_t left = item_.bytes.size() - offset;
        const size_t n = left < size ? static_cast<size_t>(left) : size;
        std::memcpy(buffer, item_.bytes.data() + offset, n);
        return n;
    }

  private:
    const Item& item_;
    PlatformFile* file_ = nullptr;
    bool not_regular_ = false;
};

// One block of one file: the unit that workers read, check and encode.
struct Task {
    size_t file;      // index into the files
    uint64_t offset;  // of the block in its file
    size_t size;      // at most kLzssBlock; 0 only for an empty file
    bool first, last;
};

enum class Outcome { kPending, kDone, kCannotOpen, kCannotRead, kChanged, kNoMemory };

// A task's block read and encoded, from the worker that ran it to the writer.
struct Slot {
    std::vector<unsigned char> image;  // the block's history, then the block
    LzssItems items;
    Outcome outcome = Outcome::kPending;
    FileStamp stamp;   // the file's, before and after the block was read
    uint32_t crc = 0;  // of the block alone, taken by the worker when storing
};

// Reads the block of `task` and the bytes before it into `slot`, then checks
// and encodes it with the worker's `scratch`. The size the file had when it
// was found is the size that is packed: a file that is now shorter or longer
// is reported as changed.
void run_task(const Task& task, const Item& file, const Settings& options, LzssScratch* scratch,
              Slot* slot) {
    slot->image.resize(kHistory + task.size);
    unsigned char* image = slot->image.data();
    ItemReader in(file);
    if (!in.opened()) {
        slot->outcome = in.not_regular() ? Outcome::kChanged : Outcome::kCannotOpen;
        return;
    }
    uint64_t length = 0;
    const bool sized = in.length(&length);
    FileStamp before_read, after_read;
    if (!in.stamp(&before_read)) {
        slot->outcome = Outcome::kCannotRead;
        return;
    }
    const size_t before = task.first ? 0 : kHistory;
    std::memset(image, ' ', kHistory - before);
    const size_t want = before + task.size;
    const size_t got = in.read_at(task.offset - before, image + kHistory - before, want);
    unsigned char extra;
    const bool more = task.last && in.read_at(task.offset + task.size, &extra, 1) == 1;
    if (got != want || more) {
        slot->outcome = sized && length == file.size ? Outcome::kCannotRead : Outcome::kChanged;
        return;
    }
    // A file written to while it was read shows it in its times, even where
    // its size stays: the writer compares the stamps of all its blocks.
    if (!in.stamp(&after_read) || !(after_read == before_read)) {
        slot->outcome = Outcome::kChanged;
        return;
    }
    slot->stamp = before_read;
    // Stored blocks are checked here, on many threads, and their CRCs joined
    // by the writer; an encoder's block leaves its CRC to the writer, which
    // then takes it beside the encoder.
    if (options.store)
        slot->crc = crc32_update(0, image + kHistory, task.size);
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
        // Large pieces (a stored block) go straight to the file, not
        // through another copy.
        if ((buffer_.size() + size > kSize || size >= kSize / 4) && !flush())
            return false;
        if (size >= kSize / 4) {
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

uint64_t entry_end(uint64_t offset, const Item& file, uint64_t data_size) {
    return next_entry(offset, file.archive_path.size() + 1, data_size);
}

// The first file that no archive could hold: one whose entry alone passes the
// limit or, when every file is stored, the one where the archive would.
const Item* refused_unread(const std::vector<Item>& files, bool store) {
    uint64_t offset = kArchiveHeaderSize;
    for (const Item& file : files) {
        if (entry_end(kArchiveHeaderSize, file, file.size) > kMaxArchiveLength)
            return &file;
        offset = entry_end(offset, file, file.size);
        if (store && offset > kMaxArchiveLength)
            return &file;
    }
    return nullptr;
}

// The file's content stored in place of a stream that came out no shorter:
// read again, and checked against the CRC of what was read the first time.
Status put_stored_again(ArchiveOut& out, const Item& file, uint32_t crc, const FileStamp& stamp) {
    ItemReader in(file);
    if (!in.opened())
        return in.not_regular() ? Status::changed : Status::cannot_open;
    FileStamp now;
    if (!in.stamp(&now) || !(now == stamp))
        return Status::changed;
    std::vector<unsigned char> buffer(kLzssBlock);
    uint32_t again = 0;
    for (uint64_t at = 0; at < file.size; at += buffer.size()) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), file.size - at));
        if (in.read_at(at, buffer.data(), want) != want)
            return Status::changed;
        again = crc32_update(again, buffer.data(), want);
        if (!out.put(buffer.data(), want))
            return Status::write_failed;
    }
    return again == crc ? Status::ok : Status::changed;
}

Status outcome_status(Outcome outcome) {
    switch (outcome) {
        case Outcome::kCannotOpen:
            return Status::cannot_open;
        case Outcome::kCannotRead:
            return Status::read_failed;
        case Outcome::kChanged:
            return Status::changed;
        case Outcome::kNoMemory:
            return Status::no_memory;
        default:
            return Status::ok;
    }
}

// The writer's side of write_archive: retires the tasks in order.
template <typename Finish>
Status write_entries(PlatformFile* file, const std::vector<Item>& files, const Settings& options,
                     const std::vector<Task>& tasks, const Item** failed, std::mutex& mutex,
                     std::condition_variable& done, std::vector<Slot>& slots,
                     std::vector<Slot>& spare, size_t max_spare, size_t& retired,
                     std::vector<std::condition_variable>& free, Finish& finish) {
    ArchiveOut out(file);
    unsigned char header[kArchiveHeaderSize] = {};
    if (!out.put(header, sizeof header))
        return finish(Status::write_failed);
    std::vector<unsigned char> joined;
    LzssJoin join;
    uint64_t entry = 0, data = 0;  // where the entry and its data begin
    uint32_t crc = 0;
    FileStamp stamp;  // the file's, as its first block found it
    for (size_t t = 0; t < tasks.size(); ++t) {
        const Task& task = tasks[t];
        const Item& pf = files[task.file];
        Slot& slot = slots[t % slots.size()];
        {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [&] { return slot.outcome != Outcome::kPending; });
        }
        if (task.first)
            stamp = slot.stamp;
        if (slot.outcome == Outcome::kDone && !(slot.stamp == stamp))
            slot.outcome = Outcome::kChanged;
        if (slot.outcome != Outcome::kDone) {
            *failed = &pf;
            return finish(outcome_status(slot.outcome));
        }

        bool ok = true;
        if (task.first) {
            entry = out.offset();
            unsigned char fields[kEntryHeaderSize] = {};
            ok = out.put(fields, sizeof fields) &&
                 out.put(reinterpret_cast<const unsigned char*>(pf.archive_path.c_str()),
                         pf.archive_path.size() + 1);
            data = out.offset();
            crc = 0;
            lzss_join_init(&join);
        }
        const unsigned char* block = slot.image.data() + kHistory;
        crc = options.store ? crc32_combine(crc, slot.crc, task.size)
                            : crc32_update(crc, block, task.size);
        if (options.store) {
            ok = ok && out.put(block, task.size);
        } else {
            joined.resize(lzss_join_bound(slot.items));
            ok = ok && out.put(joined.data(), lzss_join(&join, slot.items, joined.data()));
            if (task.last)
                ok = ok && out.put(joined.data(), lzss_join_end(&join, joined.data()));
        }
        if (task.last) {
            // Compressed only where that makes it smaller; stored data is
            // in place already.
            uint64_t stream = options.store ? 0 : out.offset() - data;
            if (ok && !options.store && stream >= pf.size) {
                ok = out.rewind(data);
                if (ok && task.first) {
                    ok = out.put(block, task.size);
                } else if (ok) {
                    const Status again = put_stored_again(out, pf, crc, stamp);
                    if (again != Status::ok) {
                        *failed = again == Status::write_failed ? nullptr : &pf;
                        return finish(again);
                    }
                }
                stream = 0;
            }
            const unsigned char zeros[4] = {};
            const uint64_t end = entry_end(entry, pf, stream ? stream : pf.size);
            if (end > kMaxArchiveLength) {
                *failed = &pf;
                return finish(Status::too_large);
            }
            unsigned char fields[kEntryHeaderSize];
            put_entry_header(fields, {static_cast<uint32_t>(pf.size), static_cast<uint32_t>(stream),
                                      static_cast<uint32_t>(pf.archive_path.size() + 1), crc});
            ok = ok && out.put(zeros, static_cast<size_t>(end - out.offset())) &&
                 out.put_at(entry, fields, sizeof fields);
            if (ok && options.on_entry)
                options.on_entry(pf.archive_path, pf.size, stream);
        }
        if (!ok)
            return finish(Status::write_failed);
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
    put_archive_header(header,
                       {static_cast<uint32_t>(out.offset()), static_cast<uint32_t>(files.size())});
    if (!out.put_at(0, header, sizeof header) || !out.finish())
        return finish(Status::write_failed);
    return finish(Status::ok);
}

// Writes the archive of `files` to the new, empty file `file`, front to
// back, reading each file in blocks of kLzssBlock bytes that `options.jobs`
// threads read and encode at once; the archive is the same for any number of
// jobs. Memory follows the blocks in flight, (2 * jobs + 4) MiB of input,
// and the buffers of at most jobs + 1 retired blocks kept for the next ones.
// Sets `*failed` to the item a failure concerns.
Status write_archive(PlatformFile* file, const std::vector<Item>& files, const Settings& options,
                     const Item** failed) {
    *failed = nullptr;
    if (const Item* refused = refused_unread(files, options.store)) {
        *failed = refused;
        return Status::too_large;
    }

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
            try {
                run_task(tasks[t], files[tasks[t].file], options, &scratch, &result);
            } catch (const std::bad_alloc&) {
                result.outcome = Outcome::kNoMemory;
            }
            std::lock_guard<std::mutex> lock(mutex);
            slots[t % slots.size()] = std::move(result);
            done.notify_one();
        }
    };
    std::vector<std::thread> workers;
    auto finish = [&](Status status) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        for (std::condition_variable& c : free)
            c.notify_all();
        for (std::thread& t : workers)
            t.join();
        return status;
    };
    for (size_t t = 0; t < std::min(jobs, tasks.size()); ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            if (workers.empty())
                return finish(Status::no_memory);
            break;
        }
    }

    // Memory that runs out here ends the run; the workers are stopped first.
    try {
        return write_entries(file, files, options, tasks, failed, mutex, done, slots, spare,
                             max_spare, retired, free, finish);
    } catch (const std::bad_alloc&) {
        return finish(Status::no_memory);
    }
}

}  // namespace

struct Writer::Impl {
    Settings settings;
    std::string path;  // as the caller named it
    std::string name;  // its last component
    PlatformDir* dir = nullptr;
    char temp[kTempNameSize] = {};
    PlatformFile* out = nullptr;
    std::string temp_path;
    Sink stream;  // where the archive goes instead of a path
    std::vector<Item> items;
    std::string failed;
    bool finished = false;

    ~Impl() {
        if (out)
            platform_close(out);
        if (dir) {
            if (temp[0])
                platform_remove(dir, temp);
            platform_close_dir(dir);
        }
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Writer::~Writer() = default;

namespace {

void set_options(Writer::Impl* impl, const WriteOptions& options) {
    impl->settings.store = options.level <= 0;
    impl->settings.level = options.level < 1 ? 1 : options.level > 9 ? 9 : options.level;
    impl->settings.on_entry = options.on_entry;
    int jobs = options.jobs > 0 ? options.jobs : platform_processor_count();
    impl->settings.jobs = jobs > 256 ? 256 : jobs;
}

}  // namespace

namespace {

// Makes the temporary file in the directory `dir_path`; for an archive that
// is to replace `impl->name` there, first checks that it may. False, with
// the system's reason, when it cannot.
bool make_temporary(Writer::Impl* impl, const std::string& dir_path, std::string* reason) {
    impl->dir = platform_open_dir(dir_path.c_str());
    impl->out = impl->dir ? platform_create_temp(impl->dir, impl->temp) : nullptr;
    if (!impl->out)
        impl->temp[0] = '\0';
    // An archive that stands there already and that the caller could not
    // write is refused; one that may be replaced keeps its permissions.
    if (!impl->out || (!impl->name.empty() &&
                       !platform_prepare_replacement(impl->dir, impl->name.c_str(), impl->out))) {
        if (reason)
            *reason = platform_error_text();
        return false;
    }
    impl->temp_path = (std::filesystem::path(dir_path) / impl->temp).string();
    return true;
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
        result = make_temporary(impl.get(), temp_dir, reason) ? Status::ok : Status::cannot_create;
        return result == Status::ok ? std::unique_ptr<Writer>(new Writer(std::move(impl)))
                                    : nullptr;
    } catch (const std::bad_alloc&) {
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
        impl->name = where.filename().string();
        const bool made =
            !impl->name.empty() &&
            make_temporary(impl.get(), where.has_parent_path() ? where.parent_path().string() : ".",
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
    if (archive_path.empty() || archive_path.find('\0') != std::string::npos ||
        !check_path(archive_path.c_str()))
        return Status::unsafe_path;
    return Status::ok;
}

}  // namespace

Status Writer::add_file(const std::string& archive_path, const std::string& disk_path) {
    uint64_t size = 0;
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
Status copy_to_stream(PlatformFile* file, const Sink& stream) {
    uint64_t length = 0;
    if (!platform_file_length(file, &length))
        return Status::read_failed;
    std::vector<unsigned char> buffer(1 << 20);
    for (uint64_t at = 0; at < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - at));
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
    w.finished = true;
    w.failed.clear();
    const Item* failed = nullptr;
    Status status;
    try {
        status = write_archive(w.out, w.items, w.settings, &failed);
    } catch (const std::bad_alloc&) {
        status = Status::no_memory;
    }
    if (failed)
        w.failed = shown(*failed);
    if (w.stream) {
        if (status == Status::ok)
            status = copy_to_stream(w.out, w.stream);
        platform_close(w.out);
        w.out = nullptr;
        platform_remove(w.dir, w.temp);
        w.temp[0] = '\0';
        w.temp_path.clear();
        return status;
    }
    if (!platform_sync(w.out) && status == Status::ok)
        status = Status::write_failed;
    if (!platform_close(w.out) && status == Status::ok)
        status = Status::write_failed;
    w.out = nullptr;
    if (status == Status::ok && !platform_replace(w.dir, w.temp, w.name.c_str()))
        status = Status::cannot_create;
    // Either it is the archive now, or it goes at once.
    if (status != Status::ok)
        platform_remove(w.dir, w.temp);
    w.temp[0] = '\0';
    w.temp_path.clear();
    return status;
}

const std::string& Writer::failed_path() const {
    return impl_->failed;
}

const std::string& Writer::temporary_path() const {
    return impl_->temp_path;
}

}  // namespace quarnix
