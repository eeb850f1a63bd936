#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "editor/edit_state.h"
#include "quarnix/archive.h"
#include "quarnix/crc32.h"
#include "quarnix/extract.h"
#include "reader/file_source.h"

namespace quarnix {

using writing::Item;

namespace {

void set_options(Editor::Impl& e, const EditOptions& options) {
    e.options = options;
    // Level 0 or below stores without compression, yet `level` is still brought into 1 to 9: 0
    // gives store with level 1, 12 gives no store with level 9.
    e.settings.store = options.level <= 0;
    e.settings.level = options.level < 1 ? 1 : options.level > 9 ? 9 : options.level;
    e.settings.on_entry = options.on_entry;
    const int jobs = options.jobs > 0 ? options.jobs : platform_processor_count();
    e.settings.jobs = jobs > 256 ? 256 : jobs;
}

// The file a link at `path` leads to, through any number of links (at most
// 40, as the system follows them): a rewrite renames its temporary file over
// the archive itself, never over a link to it.
std::string through_links(const std::string& path) {
    std::filesystem::path at(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        // An error, as for a missing path, counts as no link: the path goes back as it stands and
        // the open in load() reports the failure.
        if (!std::filesystem::is_symlink(at, error))
            break;
        const std::filesystem::path target = std::filesystem::read_symlink(at, error);
        if (error)
            break;
        // A relative target counts from the link's own directory, not the working directory:
        // /a/b/x leading to ../y gives /a/b/../y.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return at.string();
}

constexpr uint64_t kLockPoll = 10;      // ms between looks at a busy lock
constexpr uint64_t kWaitNotice = 1000;  // ms of waiting before on_wait

// Takes the lock of the open archive, waiting for it unless told not to;
// ok, or locked. Where the file system has no locks the edit goes on
// without one, as it would have before.
Status take_lock(Editor::Impl& e) {
    const uint64_t start = platform_milliseconds();
    bool told = false;
    for (;;) {
        const LockResult lock = platform_try_lock(e.file);
        if (lock != LockResult::busy)
            return Status::ok;
        if (e.options.no_wait)
            return Status::locked;
        if (!told && platform_milliseconds() - start >= kWaitNotice) {
            told = true;
            if (e.options.on_wait)
                e.options.on_wait();
        }
        platform_sleep(kLockPoll);
    }
}

// Opens the archive and takes its lock. The path may have been given
// another file while this one was waiting (a rewrite renames a new archive
// over it): then the new one is opened and locked in its place.
Status open_locked(Editor::Impl& e) {
    for (;;) {
        e.file = platform_open_update(e.path.c_str(), &e.writable);
        if (!e.file) {
            e.reason = platform_error_text();
            return Status::cannot_open;
        }
        if (!e.writable)
            e.refusal = platform_error_text();
        const Status locked = take_lock(e);
        if (locked != Status::ok)
            return locked;
        uint64_t now[2] = {};
        FileStamp stamp;
        if (!platform_open_file_id(e.file, e.id) || !platform_file_stamp(e.file, &e.stamp))
            return Status::read_failed;
        if (!platform_path_stamp(e.path.c_str(), now, &stamp) ||
            (now[0] == e.id[0] && now[1] == e.id[1]))
            return Status::ok;
        platform_close(e.file);
        e.file = nullptr;
    }
}

// Removes what killed edits left beside the archive, so that it can
// neither grow nor be packed.
void remove_stale_temps(const std::string& path) {
    const std::filesystem::path where(path);
    PlatformDir* dir =
        platform_open_dir(where.has_parent_path() ? where.parent_path().string().c_str() : ".");
    if (dir) {
        platform_remove_stale_temps(dir);
        platform_close_dir(dir);
    }
}

const unsigned char kEmptyArchive[kArchiveHeaderSize] = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Opens, locks, probes and walks the archive; ok, or the failure that ends
// it.
Status load(Editor::Impl& e) {
    if (e.options.create) {
        uint64_t id[2];
        FileStamp stamp;
        std::error_code error;
        if (!platform_path_stamp(e.path.c_str(), id, &stamp) &&
            !std::filesystem::is_symlink(e.path, error)) {
            e.missing = true;
            e.archive = Archive::from_memory(kEmptyArchive, sizeof kEmptyArchive);
            return e.archive ? Status::ok : Status::no_memory;
        }
    }
    const Status opened = open_locked(e);
    if (opened != Status::ok)
        return opened;
    remove_stale_temps(e.path);
    if (!platform_file_length(e.file, &e.length))
        return Status::read_failed;
    // What a killed append left past the entries may take a file past the
    // format's limit; nothing there is read, and the next commit cuts it.
    const uint64_t readable = std::min<uint64_t>(e.length, kMaxArchiveLength);
    // Through the editor's own handle, which the raw copies read too.
    e.archive = Archive::from_source(std::make_unique<FileSource>(e.file, readable));
    if (!e.archive)
        return Status::no_memory;
    // The same rule as the listing's: what is no archive is never changed.
    const Status probed = e.archive->probe();
    if (probed != Status::ok)
        return probed;
    unsigned char bytes[kArchiveHeaderSize];
    if (platform_read_at(e.file, 0, bytes, sizeof bytes) != sizeof bytes)
        return Status::read_failed;
    const ArchiveHeader header = parse_archive_header(bytes);
    // A header that counts no entries over an area that is not empty, or
    // whose area ends before the first entry, is no archive's (the listing
    // finds no entry there): an edit would drop all that lies there.
    const bool header_ok = header.end_offset >= kArchiveHeaderSize &&
                           (header.entry_count != 0 || header.end_offset == kArchiveHeaderSize);
    if (!header_ok && readable > kArchiveHeaderSize)
        return Status::not_an_archive;
    const Status walked = e.archive->for_each_entry([&](const Entry& entry) {
        EditEntry edit;
        edit.path = entry.path;
        edit.size = entry.size;
        edit.original = entry;
        e.entries.push_back(std::move(edit));
        e.item_of.push_back(kNoItem);
        e.area_end = std::max(e.area_end, align_entry(data_end(entry)));
        return true;
    });
    if (walked != Status::ok)
        return walked;
    // Never cut what the header says belongs to the entries.
    return e.area_end >= header.end_offset || !header_ok ? Status::ok : Status::damaged;
}

// An entry's sizes are 32-bit: a file of 4 GiB or more has no entry.
bool too_large_for_entry(uint64_t size) {
    return size > UINT32_MAX;
}

// Slash and backslash count as the same character, while letter case matters. Lookups therefore
// take a path in either form.
bool same_path(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k) {
        const char x = a[k] == '/' ? '\\' : a[k], y = b[k] == '/' ? '\\' : b[k];
        if (x != y)
            return false;
    }
    return true;
}

std::string stored_form(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool acceptable(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos && check_path_here(path.c_str());
}

// The indices come out in increasing order, which drop() and the binary search in rename() rely
// on. There may be several, since an archive can repeat a path.
std::vector<size_t> matches(const Editor::Impl& e, const std::string& path) {
    std::vector<size_t> found;
    for (size_t k = 0; k < e.entries.size(); ++k) {
        if (same_path(e.entries[k].path, path))
            found.push_back(k);
    }
    return found;
}

// Removes the entries at `which` (in increasing order).
void drop(Editor::Impl& e, const std::vector<size_t>& which) {
    // Back to front, so that an erase does not shift the indices still to come: of 2 and 5, 5 goes
    // first and 2 still names the same entry.
    for (size_t k = which.size(); k-- > 0;) {
        const size_t at = which[k];
        // An entry added since the open is not in the archive, so dropping it leaves nothing there
        // to rewrite.
        if (e.entries[at].change != EntryChange::added)
            e.rewrite = true;
        e.entries.erase(e.entries.begin() + static_cast<std::ptrdiff_t>(at));
        // The item stays in `items`: taking it out would shift the indices that other entries
        // hold.
        e.item_of.erase(e.item_of.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// The CRC-32 of the item's content, read now; false when it cannot be read
// whole.
bool item_crc(const Item& item, uint32_t* crc) {
    writing::ItemReader in(item);
    if (!in.opened())
        return false;
    std::vector<unsigned char> buffer(1 << 20);
    uint32_t sum = 0;
    // Reads in steps of at most 1 MiB: 2.5 MiB takes two full steps and one of half a MiB. An
    // empty item needs no read and gives 0.
    for (uint64_t at = 0; at < item.size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), item.size - at));
        if (in.read_at(at, buffer.data(), want) != want)
            return false;
        sum = crc32_update(sum, buffer.data(), want);
        at += want;
    }
    *crc = sum;
    return true;
}

// Whether the entry at `at` holds the item's content already: sizes first,
// then CRC-32s, the one the entry stores and, where that differs (other
// writers may store anything), the one of its content.
Status same_content(const Editor::Impl& e, size_t at, const Item& item, bool* same) {
    *same = false;
    const EditEntry& entry = e.entries[at];
    // An entry that already takes new content is not compared and counts as different, so the
    // latest add wins.
    if (e.item_of[at] != kNoItem || entry.size != item.size)
        return Status::ok;
    uint32_t crc = 0;
    if (!item_crc(item, &crc))
        return Status::read_failed;
    if (crc == entry.original.crc) {
        *same = true;
        return Status::ok;
    }
    uint32_t content = 0;
    // Uses read() and not read_checked(), which would report a mismatch for just the entries this
    // step is for, those whose stored CRC-32 is not that of their content.
    const Status read = e.archive->read(entry.original, [&](const unsigned char* data, size_t n) {
        content = crc32_update(content, data, n);
        return true;
    });
    if (read != Status::ok)
        return read == Status::no_memory ? read : Status::read_failed;
    *same = content == crc;
    return Status::ok;
}

Status add_item(Editor::Impl& e, Item item, bool only_if_different, EntryChange* change) {
    const std::vector<size_t> found = matches(e, item.archive_path);
    if (!found.empty() && only_if_different) {
        bool same = false;
        // The copy that extraction gives: the last of the path.
        const Status compared = same_content(e, found.back(), item, &same);
        if (compared != Status::ok)
            return compared;
        if (same) {
            if (change)
                *change = EntryChange::kept;
            return Status::ok;
        }
    }
    EditEntry edit;
    edit.path = item.archive_path;
    edit.size = item.size;
    e.items.push_back(std::move(item));
    if (found.empty()) {
        edit.change = EntryChange::added;
        e.entries.push_back(std::move(edit));
        e.item_of.push_back(e.items.size() - 1);
    } else {
        EditEntry& old = e.entries[found.front()];
        edit.change = old.change == EntryChange::added ? EntryChange::added : EntryChange::replaced;
        edit.original = old.original;
        if (edit.change == EntryChange::replaced)
            e.rewrite = true;
        old = std::move(edit);
        e.item_of[found.front()] = e.items.size() - 1;
        drop(e, std::vector<size_t>(found.begin() + 1, found.end()));
    }
    if (change)
        *change = e.entries[found.empty() ? e.entries.size() - 1 : found.front()].change;
    return Status::ok;
}

// A non-null `disk_path` selects the file and `data` is ignored; otherwise `size` bytes are copied
// from `data`, so the caller's buffer need not outlive the call.
Status add_either(Editor::Impl& e, const std::string& archive_path, const std::string* disk_path,
                  const void* data, uint64_t size, bool only_if_different, EntryChange* change) {
    if (e.committed)
        return Status::invalid_argument;
    try {
        Item item;
        item.archive_path = stored_form(archive_path);
        if (!acceptable(item.archive_path))
            return Status::unsafe_path;
        if (disk_path) {
            item.disk_path = *disk_path;
        } else {
            const unsigned char* bytes = static_cast<const unsigned char*>(data);
            item.bytes.assign(bytes, bytes + size);
        }
        item.size = size;
        return add_item(e, std::move(item), only_if_different, change);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
}

}  // namespace

Editor::Editor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Editor::~Editor() = default;

std::unique_ptr<Editor> Editor::open(const std::string& path, const EditOptions& options,
                                     Status* status, std::string* reason) {
    Status dummy;
    Status& result = status ? *status : dummy;
    if (reason)
        reason->clear();
    try {
        std::unique_ptr<Impl> impl(new Impl);
        set_options(*impl, options);
        impl->path = through_links(path);
        result = load(*impl);
        // load() fills this when the file cannot be opened; for its other failures the text stays
        // empty.
        if (reason)
            *reason = impl->reason;
        // On failure `impl` is destroyed on return, which closes the file load() may have opened.
        return result == Status::ok ? std::unique_ptr<Editor>(new Editor(std::move(impl)))
                                    : nullptr;
    } catch (const std::bad_alloc&) {
        result = Status::no_memory;
        return nullptr;
    }
}

Status Editor::add_file(const std::string& archive_path, const std::string& disk_path,
                        bool only_if_different, EntryChange* change) {
    uint64_t size = 0;
    if (impl_->committed)
        return Status::invalid_argument;
    if (!platform_regular_file_size(disk_path.c_str(), &size))
        return Status::cannot_open;
    if (too_large_for_entry(size))
        return Status::too_large;
    return add_either(*impl_, archive_path, &disk_path, nullptr, size, only_if_different, change);
}

Status Editor::add_bytes(const std::string& archive_path, const void* data, size_t size,
                         bool only_if_different, EntryChange* change) {
    if (too_large_for_entry(size))
        return Status::too_large;
    return add_either(*impl_, archive_path, nullptr, data, size, only_if_different, change);
}

Status Editor::remove(const std::string& archive_path) {
    Impl& e = *impl_;
    if (e.committed)
        return Status::invalid_argument;
    const std::vector<size_t> found = matches(e, archive_path);
    if (found.empty())
        return Status::not_found;
    drop(e, found);
    return Status::ok;
}

namespace {

// Gives the entry at `at` the path `to`, in the stored form.
void rename_one(Editor::Impl& e, size_t at, const std::string& to) {
    EditEntry& entry = e.entries[at];
    entry.path = to;
    // New content already marks the entry as added or replaced, so `change` stays. The item
    // carries its own copy of the path, which has to follow.
    if (e.item_of[at] != kNoItem) {
        e.items[e.item_of[at]].archive_path = to;
        return;
    }
    const Entry& was = entry.original;
    // Undoing a rename counts as kept if the header would come out the same: the path must match
    // and its field must hold just the path and one NUL. A path of 7 characters needs 8 bytes
    // between header and data; a longer field means different bytes.
    const bool same_bytes =
        was.path == to && was.data_offset - was.offset - kEntryHeaderSize == to.size() + 1;
    entry.change = same_bytes ? EntryChange::kept : EntryChange::renamed;
    // Once set, `rewrite` stays set, even when this rename restores the old path.
    e.rewrite = e.rewrite || !same_bytes;
}

}  // namespace

Status Editor::rename(const std::string& from, const std::string& to, bool replace) {
    Impl& e = *impl_;
    if (e.committed)
        return Status::invalid_argument;
    try {
        const std::string target = stored_form(to);
        if (!acceptable(target))
            return Status::unsafe_path;
        const std::vector<size_t> sources = matches(e, from);
        if (sources.empty())
            return Status::not_found;
        // Entries at the target that are not being renamed themselves. Renaming a/b to a\b finds
        // the same entries on both sides, so none stands in the way.
        std::vector<size_t> standing;
        for (size_t k : matches(e, target)) {
            if (!std::binary_search(sources.begin(), sources.end(), k))
                standing.push_back(k);
        }
        if (!standing.empty() && !replace)
            return Status::exists;
        // rename_one() moves no entry, so the indices in `standing` still hold for the drop that
        // follows.
        for (size_t k : sources)
            rename_one(e, k, target);
        drop(e, standing);
        return Status::ok;
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
}

// This is the live vector, not a copy: later edits change it and may invalidate references into
// it.
const std::vector<EditEntry>& Editor::entries() const {
    return impl_->entries;
}

// A removed entry leaves no trace in `entries`, so `rewrite` has to answer for it; the loop finds
// added ones, which do not set that flag.
bool Editor::changed() const {
    const Impl& e = *impl_;
    if (e.rewrite)
        return true;
    for (const EditEntry& entry : e.entries) {
        if (entry.change != EntryChange::kept)
            return true;
    }
    return false;
}

bool Editor::creates() const {
    return impl_->missing;
}

Status Editor::commit() {
    Impl& e = *impl_;
    if (e.committed)
        return Status::invalid_argument;
    // Set before the outcome is known: a failed commit cannot be tried again on this editor, and
    // one without changes uses it up as well.
    e.committed = true;
    if (!changed())
        return Status::ok;
    try {
        return commit_edits(e);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
}

const std::string& Editor::failed_path() const {
    return impl_->failed;
}

const std::string& Editor::reason() const {
    return impl_->reason;
}

}  // namespace quarnix
