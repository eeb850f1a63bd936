#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "format/format.h"
#include "reader/archive_impl.h"
#include "reader/recovery.h"

namespace quarnix {

namespace {

// The walk's view of the archive: headers and paths are read through one
// buffer that reads ahead, so that an archive of small entries costs one read
// for many of them.
class HeaderReader {
  public:
    explicit HeaderReader(const Source& source) : source_(source) {}

    // Bytes [offset, offset + size) of the source (size at most kSize), or
    // null when the read comes short.
    const unsigned char* get(uint64_t offset, size_t size) {
        if (offset >= base_ && offset + size <= base_ + have_)
            return buffer_ + (offset - base_);
        // A header usually lies past the data before it, so little is read
        // ahead: more would mostly be data that a worker reads anyway.
        const uint64_t left = source_.length() - offset;
        const size_t ahead = size > kAhead ? size : kAhead;
        const size_t want = left < ahead ? static_cast<size_t>(left) : ahead;
        base_ = offset;
        have_ = want < size ? 0 : source_.read_at(offset, buffer_, want);
        if (have_ < size) {
            have_ = 0;
            return nullptr;
        }
        return buffer_;
    }

    static constexpr size_t kSize = 64 << 10;
    static constexpr size_t kAhead = 4 << 10;

  private:
    const Source& source_;
    uint64_t base_ = 0;
    size_t have_ = 0;
    unsigned char buffer_[kSize];
};

// Finds the path's NUL in the field [offset, offset + length) and sets
// `entry->path` (when it is short enough to hold) and `entry->path_length`.
Status read_path(HeaderReader& reader, uint64_t offset, uint32_t length, Entry* entry) {
    std::string& path = entry->path;
    path.clear();
    uint64_t at = 0;
    while (at < length) {
        const uint64_t left = length - at;
        const size_t size =
            left < HeaderReader::kSize ? static_cast<size_t>(left) : HeaderReader::kSize;
        const unsigned char* bytes = reader.get(offset + at, size);
        if (!bytes)
            return Status::read_failed;
        const void* nul = std::memchr(bytes, 0, size);
        const size_t used =
            nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - bytes) : size;
        // Once a path is too long to hold, none of it is kept.
        if (path.size() == at && at + used <= kMostHeldPath)
            path.append(reinterpret_cast<const char*>(bytes), used);
        else
            path.clear();
        at += used;
        if (nul) {
            entry->path_length = at;
            return Status::ok;
        }
    }
    return Status::path_not_terminated;
}

// What a read that came short at [offset, end) means: damage where it passes
// the end of the archive (a stream's end is known only once it is met),
// a failed read otherwise.
Status short_read(const Source& source, uint64_t end, Status past_end) {
    return end > source.length() ? past_end : Status::read_failed;
}

// Reads the entry that begins at `start`: ok with `*entry` and `*h` filled
// when its header, its whole path field (with its NUL) and its data lie
// inside the archive; damaged, path_not_terminated or read_failed otherwise.
// From a pipe the bytes from `hold_from` (at most `start`) stay readable,
// unless the entry is too long for that: `*let_go` (if given) is set then.
Status read_entry(const Source& source, HeaderReader& reader, uint64_t start, Entry* entry,
                  EntryHeader* h, uint64_t hold_from = UINT64_MAX, bool* let_go = nullptr) {
    if (hold_from > start)
        hold_from = start;
    // Offsets are 64-bit so that lying lengths cannot wrap past a check.
    const uint64_t length = source.length();
    if (start + kEntryHeaderSize > length)
        return Status::damaged;
    const unsigned char* fields = reader.get(start, kEntryHeaderSize);
    if (!fields)
        return short_read(source, start + kEntryHeaderSize, Status::damaged);
    *h = parse_entry_header(fields);
    const uint64_t name_offset = start + kEntryHeaderSize;
    if (name_offset + h->name_length > length)
        return Status::damaged;
    const Status path = read_path(reader, name_offset, h->name_length, entry);
    if (path == Status::read_failed)
        return short_read(source, name_offset + h->name_length, Status::damaged);
    if (path != Status::ok)
        return path;
    const uint64_t data_offset = name_offset + h->name_length;
    const uint64_t end = data_offset + data_length(*h);
    if (end > length)
        return Status::damaged;
    // From a pipe the end is known only once it is met: an entry that fits
    // in what is held back is read to its last byte first, so that one that
    // runs past the end is damage here, as it is in a file.
    // A longer one is read as far as the look-back allows: where the stream
    // ends before that, its end is known too.
    if (source.sequential()) {
        source.hold(hold_from);
        const bool held = end - hold_from <= kMostLookBack;
        const uint64_t probe = held ? end : hold_from + kMostLookBack;
        unsigned char last;
        if (probe > data_offset && source.read_at(probe - 1, &last, 1) != 1)
            return short_read(source, end, Status::damaged);
        if (!held) {
            source.hold(UINT64_MAX);
            if (let_go)
                *let_go = true;
        }
    }
    entry->size = h->uncompressed_size;
    entry->compressed_size = h->compressed_size;
    entry->crc = h->crc;
    entry->offset = start;
    entry->data_offset = data_offset;
    return Status::ok;
}

Status walk(const Source& source, HeaderReader& reader,
            const std::function<bool(const Entry&)>& visit, uint64_t* ended_at) {
    *ended_at = 0;
    const uint64_t length = source.length();
    if (length < kArchiveHeaderSize)
        return Status::not_an_archive;
    const unsigned char* bytes = reader.get(0, kArchiveHeaderSize);
    if (!bytes)
        return short_read(source, kArchiveHeaderSize, Status::not_an_archive);
    const ArchiveHeader header = parse_archive_header(bytes);
    if (header.entry_count == 0)
        return Status::ok;

    // Every entry starts below end_offset, so below 2^32, and is then checked
    // against the archive's length before anything of it is used.
    Entry entry;
    EntryHeader h;
    uint64_t cursor = kArchiveHeaderSize;
    while (cursor < header.end_offset) {
        *ended_at = cursor;
        const Status status = read_entry(source, reader, cursor, &entry, &h);
        if (status != Status::ok)
            return status;
        if (!visit(entry))
            return Status::ok;
        cursor = align_entry(entry.data_offset + data_length(h));
    }
    return Status::ok;
}

// True when what follows an entry that begins at `start` and whose successor
// would begin at `next` is the end of the entry area (`area_end`) or a header
// and path that could be true: then the entry is taken as it stands, and its
// own check is its reader's. From a pipe an entry too long to hold is taken
// without looking past it.
bool sound_after(const Source& source, HeaderReader& reader, uint64_t start, uint64_t next,
                 uint64_t area_end) {
    if (next >= area_end)
        return true;
    if (source.sequential() && next - start > kMostLookBack)
        return true;
    const unsigned char* fields = reader.get(next, kEntryHeaderSize);
    // An entry that ends where the archive does is whole; where the area was
    // to end later, the walk says so once it gets there.
    if (!fields)
        return next >= source.length();
    const EntryHeader h = parse_entry_header(fields);
    // Whether its data fit is not asked: a pipe would know only once it had
    // read them, and the answer must be the same from a pipe as from a file.
    if (!plausible_header(h, next, kMaxArchiveLength))
        return false;
    const unsigned char* field = reader.get(next + kEntryHeaderSize, h.name_length);
    return field && plausible_path(field, h.name_length);
}

// The walk that looks past damage: an entry is taken as it stands when its
// header could be true and so could what follows it; else only when its data
// check out. Where no entry can be read, the next one is looked for from the
// next byte on, and the stretch in between is reported. An empty entry,
// which no CRC-32 can confirm, is held back until what follows it is known:
// where damage follows at once, the search starts inside it, and it is kept
// only where the entry found does not overlap it.
Status recovering_walk(const Source& source, HeaderReader& reader,
                       const std::function<bool(const Entry&)>& visit, const WalkOptions& options,
                       uint64_t* ended_at) {
    *ended_at = 0;
    if (source.length() < kArchiveHeaderSize)
        return Status::not_an_archive;
    const unsigned char* bytes = reader.get(0, kArchiveHeaderSize);
    if (!bytes)
        return short_read(source, kArchiveHeaderSize, Status::not_an_archive);
    const ArchiveHeader header = parse_archive_header(bytes);
    // A header whose entries end before they begin, or that counts none
    // while it has some, is damage: the whole file is looked through.
    const bool header_ok = header.end_offset >= kArchiveHeaderSize &&
                           (header.entry_count != 0 || header.end_offset == kArchiveHeaderSize);
    if (header_ok && header.entry_count == 0)
        return Status::ok;
    constexpr uint64_t kNone = UINT64_MAX;
    EntryChecker checker;
    Entry entry;
    EntryHeader h;
    uint64_t cursor = kArchiveHeaderSize;
    uint64_t damage = header_ok ? kNone : 0;  // where the stretch being skipped began
    // Entries were aligned to multiples of 4; past a byte lost or added they
    // stand at another remainder, which the last entry found tells.
    uint64_t phase = 0;
    bool damaged = !header_ok;  // anything said that is damage
    bool past = false;          // searching past the entry area's end
    uint64_t entries = 0;       // read whole, visited or not
    Entry pending;              // an empty entry read in step, not visited yet
    bool has_pending = false;
    // The last entry taken as it stands, not checked: where bytes follow
    // the entry area, one whose data fail tells of damage that pushed
    // entries there (two archives spliced inside it).
    Entry last;
    bool last_unchecked = false;
    uint64_t last_next = 0;     // where the entry after `last` begins
    bool overrun = false;       // the search starts inside `last`, whose data fail
    uint64_t pending_next = 0;  // where the entry after `pending` begins
    // Where the data of the last entry taken end; only pad bytes lie between
    // there and the cursor, into which bytes lost before the next entry may
    // have moved it.
    uint64_t data_end = kArchiveHeaderSize;
    auto last_spoilt = [&checker, &options](const Source& s, uint64_t at, bool unchecked,
                                            const Entry& e) {
        unsigned char byte;
        if (!unchecked || s.read_at(at, &byte, 1) != 1)
            return false;
        const Status checked = checker.check(s, e, options.cancel);
        return checked == Status::crc_mismatch || checked == Status::stream_short;
    };
    auto next_after = [&phase](uint64_t data_end) { return data_end + ((phase - data_end) & 3); };
    auto say = [&](Finding::Kind kind, uint64_t offset, uint64_t value, const std::string& path) {
        damaged = damaged || kind != Finding::count_differs;
        if (options.on_finding) {
            Finding f;
            f.kind = kind;
            f.offset = offset;
            f.value = value;
            f.path = path;
            options.on_finding(f);
        }
    };
    // Names what is wrong with `e` and visits it; false once the walk must
    // end.
    auto take = [&](const Entry& e) {
        ++entries;
        if (past && e.offset >= header.end_offset)
            say(Finding::past_end, e.offset, header.end_offset, e.path);
        if (e.path_length == 0) {
            say(Finding::empty_path, e.offset, 0, e.path);
            return true;
        }
        // A path that names directories alone holds no data: every command
        // says so alike. Empty, it is a directory's own entry.
        if (e.size != 0 && e.path_length <= kMostHeldPath &&
            (e.path.back() == '/' || e.path.back() == '\\')) {
            say(Finding::no_file_name, e.offset, 0, e.path);
            return true;
        }
        // Writers end the field with the path's NUL; bytes after it are
        // what is left of a path that damage cut short.
        const uint64_t field = e.data_offset - e.offset - kEntryHeaderSize;
        if (e.path_length + 1 < field)
            say(Finding::path_cut, e.offset, field - e.path_length - 1, e.path);
        return visit(e);
    };
    auto flush = [&] {
        if (!has_pending)
            return true;
        has_pending = false;
        return take(pending);
    };
    for (;;) {
        // From a pipe the length is exact once the search has met the end.
        const uint64_t area_end = header_ok && !past ? header.end_offset : source.length();
        if (cursor >= area_end && damage == kNone) {
            if (!flush())
                return Status::ok;
            // Past damage, or where the count says entries are missing, the
            // bytes after the entry area may hold entries that damage pushed
            // there; else they are never read.
            const bool spoilt =
                !past && header_ok && last_spoilt(source, cursor, last_unchecked, last);
            if (!past && header_ok && (damaged || entries != header.entry_count || spoilt)) {
                past = true;
                // Entries of the archive spliced in may begin inside the
                // spoilt entry's data.
                if (spoilt) {
                    cursor = last.data_offset;
                    overrun = true;
                }
                continue;
            }
            break;
        }
        if (damage == kNone && !past) {
            *ended_at = cursor;
            bool let_go = false;
            // From a pipe what a search may start inside stays readable.
            const uint64_t hold_from = has_pending      ? pending.offset
                                       : last_unchecked ? last.offset
                                                        : UINT64_MAX;
            const Status status =
                read_entry(source, reader, cursor, &entry, &h, hold_from, &let_go);
            if (status == Status::read_failed)
                return status;
            if (let_go) {
                last_unchecked = false;
                if (!flush())
                    return Status::ok;
            }
            if (status == Status::ok) {
                const uint64_t next = next_after(entry.data_offset + data_length(h));
                // From a pipe an entry too long to hold back cannot be
                // checked and given up: it is taken where it could be true.
                const bool too_long = source.sequential() && next - cursor > kMostLookBack;
                const bool plausible = plausible_header(h, cursor, source.length());
                // A path field with bytes after its NUL is no writer's: such
                // an entry (often a false one, made of the bytes around a
                // shift) is taken only where its data check out.
                const bool cut_path =
                    entry.path_length + 1 < entry.data_offset - entry.offset - kEntryHeaderSize;
                const bool as_it_stands =
                    plausible && (too_long || (!cut_path && sound_after(source, reader, cursor,
                                                                        next, area_end)));
                bool take_it = as_it_stands;
                if (entry.size == 0) {
                    // Its CRC-32 is 0 whatever it holds: it is held back
                    // until what follows is known.
                    if (plausible &&
                        (entry.path_length == 0 ||
                         plausible_path(reinterpret_cast<const unsigned char*>(entry.path.c_str()),
                                        entry.path.size() + 1))) {
                        if (!flush())
                            return Status::ok;
                        pending = entry;
                        pending_next = next;
                        has_pending = true;
                        last_unchecked = false;
                        data_end = entry.data_offset;
                        cursor = next;
                        if (take_it)
                            continue;
                    }
                } else {
                    if (!take_it && !too_long) {
                        const Status checked = checker.check(source, entry, options.cancel);
                        if (checked == Status::no_memory)
                            return checked;
                        if (checked == Status::cancelled)
                            return Status::ok;
                        take_it = checked == Status::ok;
                    }
                    if (take_it) {
                        last_unchecked = as_it_stands && !too_long && !let_go;
                        if (last_unchecked) {
                            last = entry;
                            last_next = next;
                        }
                        if (!flush() || !take(entry))
                            return Status::ok;
                        data_end = entry.data_offset + data_length(h);
                        cursor = next;
                        continue;
                    }
                }
            }
            damage = cursor;
        }
        // Damage right after an empty entry held back may mean that the
        // entry was none: the search starts inside it. Right after an entry
        // taken as it stands whose data then fail, it starts inside those:
        // bytes lost from them moved the entries after them in.
        uint64_t from = past ? cursor : damage == cursor ? cursor + 1 : cursor;
        if (!past && damage == cursor && data_end < cursor)
            from = data_end;
        if (!past)
            overrun = false;
        if (!past && has_pending) {
            from = pending.offset + 1;
        } else if (!past && damage == cursor && last_unchecked && last_next == cursor) {
            const Status checked = checker.check(source, last, options.cancel);
            if (checked == Status::no_memory)
                return checked;
            if (checked == Status::cancelled)
                return Status::ok;
            overrun = checked == Status::crc_mismatch || checked == Status::stream_short;
            if (overrun)
                from = last.data_offset;
        }
        last_unchecked = false;
        const Found found = find_entry(source, from, area_end, &checker, options.cancel);
        // A stop can end a pipe's stream as damage would: nothing is named.
        if (found.status == Status::cancelled || (options.cancel && options.cancel->load()))
            return Status::ok;
        if (found.status != Status::ok) {
            *ended_at = cursor;
            return found.status;
        }
        if (has_pending) {
            if (!found.found) {
                say(Finding::weak_empty, pending.offset, 0, pending.path);
                if (!flush())
                    return Status::ok;
            } else if (found.entry.offset >= pending_next) {
                // Damage stands between it and the entry found.
                say(Finding::weak_empty, pending.offset, 0, pending.path);
                if (!flush())
                    return Status::ok;
            } else {
                has_pending = false;
                damage = pending.offset;
            }
        }
        const uint64_t length = source.length();
        // A file of another kind: its header cannot be true and nothing in
        // it is an entry. Said once the search is over, with no stretch.
        if (!found.found && !past && entries == 0 && (!header_ok || header.end_offset > length)) {
            *ended_at = 0;
            return Status::not_an_archive;
        }
        if (overrun && found.found && found.entry.offset < last_next)
            say(Finding::overrun, last.offset, found.entry.offset, last.path);
        overrun = false;
        if (!past) {
            uint64_t stop = found.found ? found.entry.offset : area_end;
            stop = stop < length ? stop : length;
            if (damage < stop) {
                damaged = true;
                if (options.on_skip)
                    options.on_skip(damage, stop);
            }
            if (!found.found && header_ok && header.end_offset > length) {
                // A count that the entries found meet tells a header damaged
                // from an archive cut short.
                if (entries == header.entry_count)
                    say(Finding::end_past_archive, length, header.end_offset, std::string());
                else
                    say(Finding::truncated, length, header.end_offset, std::string());
            }
        }
        damage = kNone;
        if (!found.found) {
            if (past)
                break;
            cursor = area_end;
            continue;
        }
        last_unchecked = false;
        if (!take(found.entry))
            return Status::ok;
        const Entry& e = found.entry;
        phase = e.offset & 3;
        data_end = e.data_offset + (e.compressed_size != 0 ? e.compressed_size : e.size);
        cursor = next_after(data_end);
    }
    if (!damaged && entries != header.entry_count)
        say(Finding::count_differs, entries, header.entry_count, std::string());
    return Status::ok;
}

}  // namespace

Status walk_entries(const Source& source, const std::function<bool(const Entry&)>& visit,
                    uint64_t* ended_at, const WalkOptions* options) {
    uint64_t at = 0;
    std::unique_ptr<HeaderReader> reader(new (std::nothrow) HeaderReader(source));
    Status status = Status::no_memory;
    if (reader) {
        status = options && options->recover
                     ? recovering_walk(source, *reader, visit, *options, &at)
                     : walk(source, *reader, visit, &at);
    }
    if (ended_at)
        *ended_at = status == Status::ok ? 0 : at;
    return status;
}

}  // namespace quarnix
