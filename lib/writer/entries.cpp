#include "writer/entries.h"

#include <algorithm>
#include <new>

#include "codec/lzss_block.h"
#include "format/format.h"
#include "quarnix/crc32.h"
#include "writer/block_tasks.h"

namespace quarnix {
namespace writing {

uint64_t entry_end(uint64_t offset, const Item& file, uint64_t data_size) {
    return next_entry(offset, file.archive_path.size() + 1, data_size);
}

const Item* refused_unread(uint64_t offset, const std::vector<Item>& files, bool store) {
    for (const Item& file : files) {
        if (entry_end(kArchiveHeaderSize, file, file.size) > kMaxArchiveLength)
            return &file;
        offset = entry_end(offset, file, file.size);
        if (store && offset > kMaxArchiveLength)
            return &file;
    }
    return nullptr;
}

namespace {

// The file's content stored in place of a stream that came out no shorter:
// read again, and checked against the CRC of what was read the first time.
Status put_stored_again(ArchiveOut& out, const Item& file, uint32_t crc, const FileStamp& stamp,
                        const Settings& settings) {
    ItemReader in(file);
    if (!in.opened())
        return in.not_regular() ? Status::changed : Status::cannot_open;
    FileStamp now;
    if (!in.stamp(&now) || !(now == stamp))
        return Status::changed;
    std::vector<unsigned char> buffer(kLzssBlock);
    uint32_t again = 0;
    for (uint64_t at = 0; at < file.size; at += buffer.size()) {
        if (cancel_set(settings))
            return Status::cancelled;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), file.size - at));
        if (in.read_at(at, buffer.data(), want) != want)
            return Status::changed;
        again = crc32_update(again, buffer.data(), want);
        if (!out.put(buffer.data(), want))
            return Status::write_failed;
    }
    return again == crc ? Status::ok : Status::changed;
}

// Puts the retired blocks of one entry after another: the entry's fields
// wait as zeros until its data is known.
class EntryWriter {
  public:
    EntryWriter(ArchiveOut& out, const Settings& settings) : out_(out), settings_(settings) {}

    // Takes the block of `task`, of the item `file`, from its `slot`.
    Status put(const Task& task, const Item& file, const Slot& slot) {
        if (task.first && !begin(file, slot))
            return Status::write_failed;
        const unsigned char* block = slot.image.data() + kHistory;
        if (!put_block(task, slot, block))
            return Status::write_failed;
        return task.last ? end(task, file, block) : Status::ok;
    }

    // True when the block's file kept the stamp its first block found.
    bool unchanged(const Task& task, const Slot& slot) const {
        return task.first || slot.stamp == stamp_;
    }

  private:
    bool begin(const Item& file, const Slot& slot) {
        entry_ = out_.offset();
        const unsigned char fields[kEntryHeaderSize] = {};
        const bool ok = out_.put(fields, sizeof fields) &&
                        out_.put(reinterpret_cast<const unsigned char*>(file.archive_path.c_str()),
                                 file.archive_path.size() + 1);
        data_ = out_.offset();
        crc_ = 0;
        stamp_ = slot.stamp;
        lzss_join_init(&join_);
        return ok;
    }

    bool put_block(const Task& task, const Slot& slot, const unsigned char* block) {
        if (settings_.store) {
            crc_ = crc32_combine(crc_, slot.crc, task.size);
            return out_.put(block, task.size);
        }
        crc_ = crc32_update(crc_, block, task.size);
        joined_.resize(lzss_join_bound(slot.items));
        bool ok = out_.put(joined_.data(), lzss_join(&join_, slot.items, joined_.data()));
        if (task.last)
            ok = ok && out_.put(joined_.data(), lzss_join_end(&join_, joined_.data()));
        return ok;
    }

    // The entry's stream is kept only where it is shorter than the content;
    // else the content is stored: from the block when the file is one block,
    // read again when it is more.
    Status store_instead(const Task& task, const Item& file, const unsigned char* block) {
        out_.rewind(data_);
        if (task.first)
            return out_.put(block, task.size) ? Status::ok : Status::write_failed;
        return put_stored_again(out_, file, crc_, stamp_, settings_);
    }

    Status end(const Task& task, const Item& file, const unsigned char* block) {
        uint64_t stream = settings_.store ? 0 : out_.offset() - data_;
        if (!settings_.store && stream >= file.size) {
            const Status stored = store_instead(task, file, block);
            if (stored != Status::ok)
                return stored;
            stream = 0;
        }
        const uint64_t end = entry_end(entry_, file, stream ? stream : file.size);
        if (end > kMaxArchiveLength)
            return Status::too_large;
        unsigned char fields[kEntryHeaderSize];
        put_entry_header(fields, {static_cast<uint32_t>(file.size), static_cast<uint32_t>(stream),
                                  static_cast<uint32_t>(file.archive_path.size() + 1), crc_});
        const unsigned char zeros[4] = {};
        if (!out_.put(zeros, static_cast<size_t>(end - out_.offset())) ||
            !out_.put_at(entry_, fields, sizeof fields))
            return Status::write_failed;
        if (settings_.on_entry)
            settings_.on_entry(file.archive_path, file.size, stream);
        return Status::ok;
    }

    ArchiveOut& out_;
    const Settings& settings_;
    std::vector<unsigned char> joined_;
    LzssJoin join_;
    uint64_t entry_ = 0, data_ = 0;  // where the entry and its data begin
    uint32_t crc_ = 0;
    FileStamp stamp_;  // the file's, as its first block found it
};

Status retire_all(BlockPipeline& pipeline, EntryWriter& writer, const std::vector<Item>& files,
                  const Settings& settings, const BeforeEntry& before, const Item** failed) {
    const std::vector<Task>& tasks = pipeline.tasks();
    for (size_t t = 0; t < tasks.size(); ++t) {
        if (cancel_set(settings))
            return Status::cancelled;
        const Task& task = tasks[t];
        const Item& file = files[task.file];
        if (task.first && before) {
            const Status status = before(task.file);
            if (status != Status::ok)
                return status;
        }
        Slot& slot = pipeline.wait(t);
        if (slot.outcome == Outcome::kDone && !writer.unchanged(task, slot))
            slot.outcome = Outcome::kChanged;
        if (slot.outcome != Outcome::kDone) {
            *failed = &file;
            return outcome_status(slot.outcome);
        }
        const Status status = writer.put(task, file, slot);
        if (status != Status::ok) {
            *failed = status == Status::write_failed ? nullptr : &file;
            return status;
        }
        pipeline.retire(t);
    }
    return before ? before(files.size()) : Status::ok;
}

}  // namespace

Status write_entries(ArchiveOut& out, const std::vector<Item>& files, const Settings& settings,
                     const BeforeEntry& before, const Item** failed) {
    *failed = nullptr;
    // Memory that runs out here ends the run; the workers are stopped first.
    try {
        BlockPipeline pipeline(files, settings);
        if (!pipeline.start())
            return Status::no_memory;
        EntryWriter writer(out, settings);
        return retire_all(pipeline, writer, files, settings, before, failed);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
}

}  // namespace writing
}  // namespace quarnix
