// Files and bytes written as entries: read and encoded in blocks on many
// threads, put out in order, each stored where compression does not make
// it smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "quarnix/status.h"
#include "writer/archive_out.h"
#include "writer/item.h"
#include "writer/settings.h"

namespace quarnix {
namespace writing {

// Called with k before the entry of files[k] is put and with files.size()
// after the last: where a caller puts entries of its own between them.
using BeforeEntry = std::function<Status(size_t k)>;

// Writes `files` as entries to `out`, from its offset on, in order, on
// `settings.jobs` threads; the bytes are the same for any number of jobs.
// Memory follows the blocks in flight: (2 * jobs + 4) MiB of input and the
// buffers of at most jobs + 1 retired blocks. Calls settings.on_entry after
// each entry. Returns ok, the first failure of `before`, or cannot_open,
// read_failed, changed, no_memory, too_large (an entry would end past
// 4 GiB - 1), write_failed, cancelled (settings.cancel, seen between
// blocks); `*failed` is then the item the failure concerns, or null.
Status write_entries(ArchiveOut& out, const std::vector<Item>& files, const Settings& settings,
                     const BeforeEntry& before, const Item** failed);

// Where the entry of `file` that begins at `offset` ends, with `data_size`
// bytes of data, its pad included.
uint64_t entry_end(uint64_t offset, const Item& file, uint64_t data_size);

// The first of `files` that no archive could hold when their entries begin
// at `offset`: one whose entry alone passes the limit or, when every file is
// stored, the one where the archive would. Null when none is.
const Item* refused_unread(uint64_t offset, const std::vector<Item>& files, bool store);

}  // namespace writing
}  // namespace quarnix
