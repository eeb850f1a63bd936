#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "editor/edit_state.h"
#include "writer/archive_out.h"
#include "writer/entries.h"
#include "writer/temp_file.h"

namespace quarnix {

using writing::ArchiveOut;
using writing::Item;

namespace {

// The fewest bytes an item's data can take: its size when stored; else a
// stream of back-references of 18 bytes, two bytes and a flag bit each.
uint64_t least_data(const Item& item, bool store) {
    return store ? item.size : item.size / 9;
}

// The first entry from `first` on that takes the archive past 4 GiB - 1
// bytes, on sizes alone, when the entries from `first` begin at `offset`;
// entries.size() when none does.
size_t first_too_large(const Editor::Impl& e, size_t first, uint64_t offset) {
    for (size_t k = first; k < e.entries.size(); ++k) {
        const EditEntry& entry = e.entries[k];
        const Entry& was = entry.original;
        if (e.item_of[k] != kNoItem)
            offset = writing::entry_end(offset, e.items[e.item_of[k]],
                                        least_data(e.items[e.item_of[k]], e.settings.store));
        else if (entry.change == EntryChange::renamed)
            offset = next_entry(offset, entry.path.size() + 1, data_end(was) - was.data_offset);
        else
            offset += align_entry(data_end(was)) - was.offset;
        if (offset > kMaxArchiveLength)
            return k;
    }
    return e.entries.size();
}

Status refuse_too_large(Editor::Impl& e, size_t k) {
    e.failed = e.item_of[k] != kNoItem ? writing::shown(e.items[e.item_of[k]]) : "";
    return Status::too_large;
}

// True when the archive's path still leads to the file that was read.
bool same_file(const Editor::Impl& e) {
    uint64_t id[2] = {};
    FileStamp now;
    return platform_path_stamp(e.path.c_str(), id, &now) && id[0] == e.id[0] && id[1] == e.id[1];
}

// The system's reason for a failed write, taken before anything that
// cleans up can change it: the one `out` took as its write failed, else the
// last error now.
Status failed_write(Editor::Impl& e, const ArchiveOut* out = nullptr) {
    if (e.reason.empty())
        e.reason = out && !out->failure().empty() ? out->failure() : platform_error_text();
    return Status::write_failed;
}

void step(const Editor::Impl& e, EditStep at) {
    if (e.options.on_step)
        e.options.on_step(at);
}

Status write_header(PlatformFile* file, uint64_t end, size_t count) {
    unsigned char header[kArchiveHeaderSize];
    put_archive_header(header, {static_cast<uint32_t>(end), static_cast<uint32_t>(count)});
    return platform_write_at(file, 0, header, sizeof header) ? Status::ok : Status::write_failed;
}

// The new entries go after the last one, the header last of all; until it
// is written the archive reads as it was, and a failure cuts the file back.
// What a killed append left past the old end is written over, and what of
// it lies past the new end is cut off with them (bytes past the end the
// header holds are never read).
Status append(Editor::Impl& e, size_t first) {
    if (!e.writable) {
        e.reason = e.refusal;
        return Status::cannot_create;
    }
    // A writer that takes no lock may have changed the file, or put another
    // at the path, where the entries would go into one no name leads to.
    if (!still_ours(e))
        return Status::changed;
    std::vector<Item> added;
    for (size_t k = first; k < e.entries.size(); ++k)
        added.push_back(std::move(e.items[e.item_of[k]]));
    ArchiveOut out(e.file, e.area_end);
    const Item* failed = nullptr;
    Status status = writing::write_entries(out, added, e.settings, nullptr, &failed);
    if (status == Status::ok && !out.finish())
        status = Status::write_failed;
    if (status == Status::ok) {
        step(e, EditStep::entries_written);
        if (!platform_sync(e.file))
            status = Status::write_failed;
    }
    if (status == Status::ok && !same_file(e))
        status = Status::changed;
    if (status == Status::ok) {
        step(e, EditStep::entries_synced);
        status = write_header(e.file, out.offset(), e.entries.size());
    }
    // Each failure above skips what follows it, so that the system's reason
    // is still the failed call's here, whichever it was.
    if (status == Status::write_failed)
        failed_write(e, &out);
    if (status == Status::ok) {
        if (!platform_sync(e.file))
            return failed_write(e);
        return Status::ok;
    }
    if (failed)
        e.failed = writing::shown(*failed);
    platform_truncate(e.file, e.length);
    platform_sync(e.file);
    return status;
}

// Puts the entry at `k`, renamed; ok, too_large or write_failed.
Status put_renamed(const Editor::Impl& e, ArchiveOut& out, size_t k) {
    const Entry& was = e.entries[k].original;
    const std::string& path = e.entries[k].path;
    const uint64_t data = data_end(was) - was.data_offset;
    if (next_entry(out.offset(), path.size() + 1, data) > kMaxArchiveLength)
        return Status::too_large;
    unsigned char fields[kEntryHeaderSize];
    put_entry_header(
        fields, {was.size, was.compressed_size, static_cast<uint32_t>(path.size() + 1), was.crc});
    const bool ok =
        out.put(fields, sizeof fields) &&
        out.put(reinterpret_cast<const unsigned char*>(path.c_str()), path.size() + 1) &&
        out.copy_from(e.file, was.data_offset, data);
    return ok ? Status::ok : Status::write_failed;
}

// Puts the entries [from, until) that come from the archive: kept ones that
// lay one after the other there in one copy, pad bytes and all; renamed
// ones with their new path before their data. Where the archive would pass
// its limit, nothing more is copied (the sizes, checked before, show it).
Status put_raw(const Editor::Impl& e, ArchiveOut& out, size_t from, size_t until) {
    const unsigned char zeros[4] = {};
    for (size_t k = from; k < until;) {
        Status status = Status::ok;
        if (e.entries[k].change == EntryChange::renamed) {
            status = put_renamed(e, out, k++);
        } else {
            const Entry& was = e.entries[k].original;
            uint64_t end = data_end(was);
            for (++k; k < until && e.entries[k].change == EntryChange::kept &&
                      e.entries[k].original.offset == align_entry(end);
                 ++k)
                end = data_end(e.entries[k].original);
            if (align_entry(out.offset() + (end - was.offset)) > kMaxArchiveLength)
                return Status::too_large;
            status = out.copy_from(e.file, was.offset, end - was.offset) ? Status::ok
                                                                         : Status::write_failed;
        }
        if (status != Status::ok)
            return status;
        if (!out.put(zeros, static_cast<size_t>(align_entry(out.offset()) - out.offset())))
            return Status::write_failed;
    }
    return Status::ok;
}

// Writes the whole archive, new content and raw copies in order, through
// `out` to `temp`.
Status write_whole(Editor::Impl& e, ArchiveOut& out, PlatformFile* temp) {
    std::vector<Item> ordered;
    std::vector<size_t> entry_of;  // per item in `ordered`: its entry
    for (size_t k = 0; k < e.entries.size(); ++k) {
        if (e.item_of[k] != kNoItem) {
            ordered.push_back(std::move(e.items[e.item_of[k]]));
            entry_of.push_back(k);
        }
    }
    const unsigned char header[kArchiveHeaderSize] = {};
    if (!out.put(header, sizeof header))
        return Status::write_failed;
    size_t next = 0;  // the first entry not yet put
    const writing::BeforeEntry before = [&](size_t item) {
        const size_t until = item < ordered.size() ? entry_of[item] : e.entries.size();
        const Status put = put_raw(e, out, next, until);
        next = until + 1;
        return put;
    };
    const Item* failed = nullptr;
    const Status status = writing::write_entries(out, ordered, e.settings, before, &failed);
    if (failed)
        e.failed = writing::shown(*failed);
    if (status != Status::ok)
        return status;
    if (!out.finish())
        return Status::write_failed;
    return write_header(temp, out.offset(), e.entries.size());
}

void announce(const Editor::Impl& e, const std::string& path) {
    if (e.options.on_temporary)
        e.options.on_temporary(path);
}

// The archive made anew beside itself, durable, then renamed over it; or,
// where there was none, given the name where nothing has taken it since.
Status rewrite(Editor::Impl& e) {
    const std::filesystem::path where(e.path);
    const std::string dir = where.has_parent_path() ? where.parent_path().string() : ".";
    writing::TempFile temp;
    if (!temp.make(dir, e.missing ? "" : where.filename().string(), &e.reason))
        return Status::cannot_create;
    announce(e, temp.path());
    ArchiveOut out(temp.file());
    Status status = write_whole(e, out, temp.file());
    if (status == Status::write_failed)
        failed_write(e, &out);
    if (status == Status::ok) {
        status = temp.sync_and_close();
        if (status != Status::ok)
            failed_write(e);
    }
    if (status == Status::ok)
        step(e, EditStep::temporary_synced);
    // The lock keeps every editor out; a writer that takes none may have
    // replaced or changed the archive meanwhile, and its work stays.
    if (status == Status::ok && !e.missing && !still_ours(e))
        status = Status::changed;
    if (status == Status::ok) {
        if (platform_replace_needs_close() && e.file) {
            e.archive.reset();
            platform_close(e.file);
            e.file = nullptr;
        }
        // Said before the rename: a stop that comes once the archive has
        // changed must find the caller holding it, not about to remove a
        // file that has taken the archive's name and end as if it had failed.
        announce(e, "");
        status = e.missing ? temp.install(where.filename().string(), &e.reason) : temp.rename();
        if (status == Status::ok)
            step(e, EditStep::temporary_renamed);
    } else {
        temp.discard();
        announce(e, "");
    }
    return status;
}

}  // namespace

bool still_ours(const Editor::Impl& e) {
    uint64_t id[2] = {};
    FileStamp now;
    return platform_path_stamp(e.path.c_str(), id, &now) && id[0] == e.id[0] && id[1] == e.id[1] &&
           now.size == e.stamp.size && now.modified == e.stamp.modified;
}

Status commit_edits(Editor::Impl& e) {
    size_t first_new = e.entries.size();
    while (first_new > 0 && e.entries[first_new - 1].change == EntryChange::added)
        --first_new;
    if (!e.rewrite && !e.missing) {
        const size_t refused = first_too_large(e, first_new, e.area_end);
        return refused < e.entries.size() ? refuse_too_large(e, refused) : append(e, first_new);
    }
    const size_t refused = first_too_large(e, 0, kArchiveHeaderSize);
    return refused < e.entries.size() ? refuse_too_large(e, refused) : rewrite(e);
}

}  // namespace quarnix
