// What an open archive holds, for the walk, the reader and the extraction.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "quarnix/archive.h"
#include "quarnix/lzss.h"
#include "reader/parallel_decode.h"

namespace quarnix {

struct RandomAccess;  // read_at's seek points and cache
class ForwardSource;

struct Archive::Impl {
    std::unique_ptr<Source> source;
    // Set when the source is this open file: stored entries are then copied
    // file to file inside the kernel.
    PlatformFile* file = nullptr;
    // Set when the source is a stream that from_reader made: its bytes can
    // be lent without a copy.
    const ForwardSource* forward = nullptr;
    RandomAccess* random = nullptr;  // made with the archive; null without memory
    // Threads that reads in pieces may add, and how those reads run.
    SpareThreads spare{0};
    size_t piece = PieceSettings().piece;
    uint64_t pieces_from = kPiecesFrom;
    ~Impl();
};

// Reads of `archive` take streams of `from` bytes or more in pieces of
// `piece` bytes: a seam for tests, whose small streams then cross many
// pieces. Set before reads begin.
void set_pieces(const Archive& archive, size_t piece, uint64_t from);

// The state read_at keeps for one archive; null when memory runs out.
RandomAccess* new_random_access();

// Releases what new_random_access made.
void free_random_access(RandomAccess* random);

// One entry's compressed stream, read in chunks through `input` and decoded
// window by window: the loop that reading, extraction and read_at share.
struct StreamDecoder {
    const Source* source = nullptr;
    const Entry* entry = nullptr;
    LzssDecoder decoder{};
    unsigned char* input = nullptr;  // the chunk buffer, `input_size` bytes
    size_t input_size = 0;
    const unsigned char* in = nullptr;  // the chunk's bytes not decoded yet
    const unsigned char* in_end = nullptr;
    uint64_t read = 0;  // stream offset just past the chunk

    // The stream offset of the next byte to decode.
    uint64_t offset() const { return read - static_cast<uint64_t>(in_end - in); }
};

// Starts `*d` on `entry`'s stream at its beginning (or, with `from_offset`
// and `state`, at a seek point), with a chunk buffer of `input_size` bytes.
void start_stream(StreamDecoder* d, const Source& source, const Entry& entry, unsigned char* input,
                  size_t input_size, uint64_t from_offset = 0, const LzssDecoder* state = nullptr);

enum class Fill { full, done, ended, read_failed };

// Decodes into `window[*pos, size)`, as lzss_decode_window takes it, reading
// chunks as needed, until fewer than 18 bytes of the window are free (full),
// the entry's size is reached (done), the stream is exhausted (ended), or a
// read comes short (read_failed).
Fill fill_window(StreamDecoder* d, unsigned char* window, size_t size, size_t* pos);

// Walks the entries of `source` as Archive::for_each_entry does, calling
// `visit` with each whole entry (one Entry, refilled each time), past damage
// where `options` asks for it.
Status walk_entries(const Source& source, const std::function<bool(const Entry&)>& visit,
                    uint64_t* ended_at, const WalkOptions* options = nullptr);

// Archive::probe over `source`.
Status probe_source(const Source& source);

}  // namespace quarnix
