// Changing a PRE archive without packing it anew: entries added, replaced,
// removed and renamed, while every entry an edit does not name keeps every
// byte of its header, path and data, and its place in the order.
//
// An edit that only adds entries appends them in place: they go after the
// last entry, are made durable, and only then does the 12-byte header take
// the new end, so that an edit stopped at any moment leaves the archive as it
// was (bytes past the end of the entry area are never read). Any other edit
// writes the whole archive to a temporary file beside it, makes it durable
// and renames it over the archive, keeping its permissions (and, for the
// superuser, its owner): stopped at any moment, the archive is the old one or
// the new one. Kept entries go across as raw copies, inside the kernel where
// the file system allows (copy_file_range, which shares the blocks on file
// systems that clone), through a buffer elsewhere; the pad bytes between
// entries may become zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarnix/archive.h"
#include "quarnix/status.h"

namespace quarnix {

// The moments of commit() between which a stop leaves a known archive; for
// tests that stop an edit there.
enum class EditStep {
    entries_written,    // an append's entries are past the old end, not yet durable
    entries_synced,     // they are durable; the header still holds the old end
    temporary_synced,   // a rewrite's temporary file is complete and durable, not yet renamed
    temporary_renamed,  // it has taken the archive's name; commit() has yet to return
};

struct EditOptions {
    int level = 6;  // for the entries added: 0 store, 1 fastest .. 9 smallest
    int jobs = 0;   // blocks of 1 MiB read and encoded at once; 0: one per processor
    // Called on commit()'s thread after each added entry is written, in order:
    // its archive path, its size and its stream's length (0: stored).
    std::function<void(const std::string& archive_path, uint64_t size, uint64_t compressed_size)>
        on_entry;
    // Called on commit()'s thread with the path of the temporary file it has
    // just made, and with "" just before that takes the archive's name, or
    // once it is removed: for a program that removes it when a signal stops
    // it (holding its signals until then, and from "" on).
    std::function<void(const std::string& temporary_path)> on_temporary;
    // Called on commit()'s thread as it passes each step; for tests only.
    std::function<void(EditStep step)> on_step;
    // Another change of the archive (an editor of this or another process)
    // holds its lock: open() waits until it ends, or with `no_wait` fails at
    // once with locked.
    bool no_wait = false;
    // Called on open()'s thread once when it has waited a second for that
    // lock and waits on.
    std::function<void()> on_wait;
    // Where nothing stands at the path, open() gives an editor of an empty
    // archive, and commit() makes the archive there; never over a file that
    // appeared there meanwhile (changed then).
    bool create = false;
};

// What commit() does to an entry.
enum class EntryChange {
    kept,      // copied as it is
    added,     // new, after the archive's last entry
    replaced,  // new content in the place of an entry of the same path
    renamed,   // its path changed; its data copied as it is
};

// One entry of the archive as commit() would write it.
struct EditEntry {
    std::string path;  // as it will be stored
    EntryChange change = EntryChange::kept;
    uint64_t size = 0;  // once extracted
    Entry original;     // the entry it comes from; for an added one, nothing
};

class Editor {
  public:
    ~Editor();  // an editor stopped before commit() ends leaves nothing of its own
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    // Opens the archive at `path` for editing, takes its lock (held until
    // the editor goes: every other editor of it waits, readers never do)
    // and walks its entries (headers and paths only; memory grows with
    // their number, not their sizes). A link is followed: the edit changes
    // the file it leads to. A file that is not a PRE archive (as
    // Archive::probe tells it) is refused, as is one whose header does not
    // agree with its entries. Temporary files that killed edits left beside
    // it are removed. Nothing else is written before commit(). Null on
    // failure, with `*status` (if given) cannot_open, too_large, no_memory,
    // read_failed, locked (with `no_wait`), or the damage found
    // (not_an_archive, damaged, path_not_terminated), which no edit goes
    // past; `*reason` (if given) the system's text for a failed open.
    static std::unique_ptr<Editor> open(const std::string& path, const EditOptions& options,
                                        Status* status = nullptr, std::string* reason = nullptr);

    // Adds the file at `disk_path` as the entry `archive_path`, stored with
    // "\\" between its components whichever separator it is given with.
    // Where the archive holds an entry of that path (compared as paths,
    // either separator), the file replaces the first such entry in its
    // place and any others of the path go; else it goes after the last
    // entry, after those added before it. With `only_if_different`, a file
    // whose size and CRC-32 are those of the entry's content leaves the
    // entry as it is. Only the file's size (and for the comparison its
    // content) is read now; it is packed in commit() as Writer::add_file
    // packs it. `*change` (if given) becomes added, replaced or kept.
    // With `only_if_different`, the entry compared is the last of the path,
    // the one extraction gives. Returns ok, cannot_open (no regular file
    // there), too_large (a file of 4 GiB or more, which no entry can hold),
    // read_failed (the file or the entry compared), unsafe_path (as Writer
    // refuses it), no_memory, or invalid_argument after commit().
    Status add_file(const std::string& archive_path, const std::string& disk_path,
                    bool only_if_different = false, EntryChange* change = nullptr);

    // The same for a copy of `size` bytes at `data`.
    Status add_bytes(const std::string& archive_path, const void* data, size_t size,
                     bool only_if_different = false, EntryChange* change = nullptr);

    // Removes every entry of the path `archive_path` (either separator), an
    // entry added before included. Returns ok, not_found, or
    // invalid_argument after commit().
    Status remove(const std::string& archive_path);

    // Gives every entry of the path `from` the path `to` (stored with "\\"):
    // only its path field changes, its data goes across raw. Where entries
    // of the path `to` stand, returns exists, unless `replace`: they go
    // then. Returns ok, not_found (no entry `from`), unsafe_path (`to`),
    // exists, no_memory, or invalid_argument after commit().
    Status rename(const std::string& from, const std::string& to, bool replace = false);

    // The archive as commit() would write it, entry by entry in order.
    const std::vector<EditEntry>& entries() const;

    // True when commit() would change the archive at all.
    bool changed() const;

    // True when nothing stood at the path at open() (with `create`), so
    // that commit() is to make the archive there; its `changed` then means
    // that another file took the name meanwhile, and nothing was written.
    bool creates() const;

    // Writes the edits: nothing when nothing changed; in place when entries
    // are only added; else through a temporary file beside the archive (see
    // above). An archive that would pass 4 GiB - 1 bytes is refused before
    // anything is written where the sizes show it (always when every new
    // entry is stored); where only the encoding shows it, what was written
    // is taken back and the archive is as it was. Memory: about 3 MiB and
    // the entries' list, whatever the archive's size, plus for the entries
    // added what Writer::finish takes for them. Returns ok, or
    // cannot_create (no temporary file beside it, or an archive the caller
    // could not write; see reason()), cannot_open, read_failed or changed
    // (an added file, see failed_path(); with failed_path() empty: the
    // archive's path no longer holds the file that was read, which another
    // program that takes no lock replaced or changed, and which is left as
    // it is), too_large, no_memory, write_failed (also a raw copy that
    // failed; reason() says why), invalid_argument (called twice). After a
    // failure the archive reads as it did. Bytes that a killed append left
    // past the entries are cut off; a rewrite's rename is made durable.
    Status commit();

    // The disk path (for bytes, the archive path) of the entry the last
    // failure concerns; empty when it concerns the archive itself.
    const std::string& failed_path() const;

    // The system's text for the last failure of open or commit, such as
    // "Permission denied"; empty when there is none.
    const std::string& reason() const;

    struct Impl;  // the library's own

  private:
    explicit Editor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix
