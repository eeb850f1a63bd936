/*
 * Opens an archive from a file, memory, a forward reader or a caller's source, and hands its
 * entries and their bytes to callbacks. Each way in ends with a Source inside an Impl, and the
 * methods below read through that source. An entry's data goes out stored, decoded window by
 * window on the calling thread, or decoded in pieces with helper threads, with a CRC-32 taken
 * along the way. The single-threaded decoding keeps its place in a StreamDecoder, which
 * start_stream must set up before fill_window is called. Failures come back as a Status or a null
 * pointer, running out of memory included.
 */
#include <cstring>
#include <memory>
#include <new>

#include "format/format.h"
#include "quarnix/crc32.h"
#include "quarnix/lzss.h"
#include "reader/archive_impl.h"
#include "reader/file_source.h"
#include "reader/forward_source.h"
#include "reader/recovery.h"

namespace quarnix {

namespace {

// Reads from the caller's bytes without copying them, so they must stay in place and unchanged for
// as long as the archive lives.
class MemorySource : public Source {
  public:
    MemorySource(const unsigned char* data, uint64_t length) : data_(data), length_(length) {}
    uint64_t length() const override { return length_; }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        if (offset >= length_)
            return 0;
        // The offset is known to lie below the length here, so this cannot wrap. With 10 bytes
        // held, a read of 5 at offset 7 gives 3.
        const uint64_t left = length_ - offset;
        const size_t n = left < size ? static_cast<size_t>(left) : size;
        std::memcpy(buffer, data_ + offset, n);
        return n;
    }

  private:
    const unsigned char* data_;
    uint64_t length_;
};

// A file read with its header as it stood when its length was taken. An
// append grows the file first and writes its new end into the header last,
// so a header read before the length never ends the entries past it, and an
// append in progress (or the bytes a killed one left) stays out of sight.
class HeldHeaderSource : public Source {
  public:
    // The header bytes are copied, so the caller's buffer may go away; the file is only borrowed
    // and is closed by Impl.
    HeldHeaderSource(PlatformFile* file, uint64_t length, const unsigned char* header)
        : file_(file, length) {
        std::memcpy(header_, header, sizeof header_);
    }
    uint64_t length() const override { return file_.length(); }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        // A read that starts in the header and runs past it is joined from the held copy and the
        // file. One that starts past the header leaves `done` at 0 and goes to the file whole.
        size_t done = 0;
        for (; done < size && offset + done < sizeof header_; ++done)
            buffer[done] = header_[offset + done];
        return done == size ? done
                            : done + file_.read_at(offset + done, buffer + done, size - done);
    }

  private:
    FileSource file_;
    unsigned char header_[kArchiveHeaderSize];
};

constexpr size_t kInputChunk = 256 << 10;
constexpr size_t kWindowOutput = 1 << 20;

// Buffers no larger than the entry needs: a walk over many small entries
// takes no megabyte for each.
size_t at_most(uint64_t need, size_t most) {
    // Compared in 64 bits before the cast, so a need too large for size_t is never cut short.
    return need < most ? static_cast<size_t>(need) : most;
}

// The sink as the reader calls it: each window's CRC-32 is taken before it
// goes out.
struct CheckedSink {
    const Sink& sink;
    uint32_t crc = 0;
    bool operator()(const unsigned char* data, size_t size) {
        // A window the sink then refuses is already counted in the CRC. An empty sink accepts
        // everything, which lets a caller take the CRC alone.
        crc = crc32_update(crc, data, size);
        return !sink || sink(data, size);
    }
};

// Copies the entry out in windows of up to 1 MiB: one of 2.5 MiB calls the sink three times, the
// last with half a MiB. An empty entry never calls it.
Status read_stored(const Source& source, const Entry& entry, CheckedSink& sink) {
    // One byte at least, so that an empty entry needs no special case.
    const size_t buffer_size = at_most(entry.size, kWindowOutput) + (entry.size == 0);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[buffer_size]);
    if (!buffer)
        return Status::no_memory;
    for (uint64_t done = 0; done < entry.size;) {
        const uint64_t left = entry.size - done;
        const size_t want = at_most(left, buffer_size);
        const size_t got = source.read_at(entry.data_offset + done, buffer.get(), want);
        // What a short read did give still goes to the sink before the failure is reported.
        if (got > 0 && !sink(buffer.get(), got))
            return Status::invalid_argument;
        if (got < want)
            return Status::read_failed;
        done += got;
    }
    return Status::ok;
}

// The window holds kLzssHistory bytes of past output, then the new output. An entry of 100 bytes
// gets 164 bytes after the history, so 64 remain free at its end, more than the 18 that
// fill_window asks for, and it goes out in a single call.
Status read_compressed(const Source& source, const Entry& entry, CheckedSink& sink) {
    // Room for the whole output when it is small (the decoder wants 18 bytes
    // free and may write a few past what it gives).
    const size_t kWindowSize = kLzssHistory + at_most(uint64_t{entry.size} + 64, kWindowOutput);
    // Never 0, since read comes here only when the compressed size is not 0.
    const size_t kChunk = at_most(entry.compressed_size, kInputChunk);
    std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[kChunk]);
    std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[kWindowSize]);
    if (!input || !window)
        return Status::no_memory;
    std::memset(window.get(), ' ', kLzssHistory);  // the ring's initial fill
    size_t pos = kLzssHistory;
    StreamDecoder d;
    start_stream(&d, source, entry, input.get(), kChunk);
    Fill fill;
    while ((fill = fill_window(&d, window.get(), kWindowSize, &pos)) == Fill::full) {
        if (!sink(window.get() + kLzssHistory, pos - kLzssHistory))
            return Status::invalid_argument;
        // Later matches may reach back into output already sent, so the history has to be carried
        // to the front before the window is filled again.
        pos = lzss_slide_window(window.get(), pos);
    }
    // Output decoded since the last full window is dropped here, unlike in read_stored.
    if (fill == Fill::read_failed)
        return Status::read_failed;
    // Both Fill::done and Fill::ended leave a last, partly filled window to send.
    if (pos > kLzssHistory && !sink(window.get() + kLzssHistory, pos - kLzssHistory))
        return Status::invalid_argument;
    // The compressed data ran out before the decoder gave the promised size; what it did give has
    // gone out already.
    return d.decoder.produced < entry.size ? Status::stream_short : Status::ok;
}

}  // namespace

// Begins at the start of the entry's data, or resumes at `from_offset` with a copy of `state`. The
// two must belong together: the offset counts compressed bytes from the entry's data_offset, and
// the state must be the decoder's at that point. The source, entry and input buffer are borrowed
// for as long as the decoder is used.
void start_stream(StreamDecoder* d, const Source& source, const Entry& entry, unsigned char* input,
                  size_t input_size, uint64_t from_offset, const LzssDecoder* state) {
    d->source = &source;
    d->entry = &entry;
    if (state)
        d->decoder = *state;
    else
        lzss_decoder_init(&d->decoder, entry.size);
    d->input = input;
    d->input_size = input_size;
    // Equal ends mean no input is left, so the first fill_window reads some.
    d->in = d->in_end = input;
    d->read = from_offset;
}

// Decodes until the window is full, the output is complete or the compressed data ends, moving
// `pos` past what was written. After Fill::full the caller must make room before calling again;
// unread input stays in `d` for that call.
Fill fill_window(StreamDecoder* d, unsigned char* window, size_t size, size_t* pos) {
    const Entry& entry = *d->entry;
    for (;;) {
        if (d->in == d->in_end) {
            if (d->read >= entry.compressed_size)
                return Fill::ended;
            const size_t want = at_most(entry.compressed_size - d->read, d->input_size);
            if (d->source->read_at(entry.data_offset + d->read, d->input, want) != want)
                return Fill::read_failed;
            d->in = d->input;
            d->in_end = d->input + want;
            d->read += want;
        }
        lzss_decode_window(&d->decoder, window, size, pos, &d->in, d->in_end);
        if (d->decoder.remaining == 0)
            return Fill::done;
        // The decoder stops either for want of input or for want of room. With 18 bytes or more
        // free it was the input, so the loop goes round to read more.
        if (size - *pos < 18)
            return Fill::full;
    }
}

// The source may read through the file, so it goes first and the file is closed last.
Archive::Impl::~Impl() {
    free_random_access(random);
    source.reset();
    if (file)
        platform_close(file);
}

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->random = new_random_access();
    set_jobs(0);
}

// The calling thread counts as one of the jobs: 8 jobs leave 7 spare threads, and 1 leaves none,
// so that read never works in pieces. Zero or less means one job per processor, and anything above
// 256 is held to 255 spare threads.
void Archive::set_jobs(int jobs) {
    const int threads = jobs > 0 ? jobs : platform_processor_count();
    impl_->spare.reset(threads > 256 ? 255 : threads - 1);
}

void set_pieces(const Archive& archive, size_t piece, uint64_t from) {
    // Archives are made only by Archive's own factories, never const.
    Archive::Impl& impl = const_cast<Archive::Impl&>(archive.impl());
    impl.piece = piece;
    // Compared with an entry's compressed size in read; smaller entries are decoded on the calling
    // thread alone.
    impl.pieces_from = from;
}

Archive::~Archive() = default;

std::unique_ptr<Archive> Archive::open(const std::string& path, Status* status) {
    Status dummy;
    Status& result = status ? *status : dummy;
    PlatformFile* file = platform_open_archive(path.c_str());
    if (!file) {
        result = Status::cannot_open;
        return nullptr;
    }
    // Zeroed, so that parsing a file shorter than a header sees defined bytes.
    unsigned char header[kArchiveHeaderSize] = {};
    const size_t got = platform_read_at(file, 0, header, sizeof header);
    uint64_t length = 0;
    if (!platform_file_length(file, &length)) {
        platform_close(file);
        result = Status::read_failed;
        return nullptr;
    }
    // Bytes that a killed append left past a sound header's entries may
    // take the file past the format's limit: they are never read.
    const uint64_t end = parse_archive_header(header).end_offset;
    // Only a whole header whose entries end at or past the header itself earns the cut to the
    // limit; other overlong files are refused below.
    if (length > kMaxArchiveLength && got == sizeof header && end >= kArchiveHeaderSize)
        length = kMaxArchiveLength;
    if (length > kMaxArchiveLength) {
        platform_close(file);
        result = Status::too_large;
        return nullptr;
    }
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (impl) {
        // From here on Impl owns the file, and its destructor closes it if a later allocation
        // fails.
        impl->file = file;
        if (got == sizeof header && length >= sizeof header)
            impl->source.reset(new (std::nothrow) HeldHeaderSource(file, length, header));
        else
            impl->source.reset(new (std::nothrow) FileSource(file, length));
    } else {
        platform_close(file);
    }
    std::unique_ptr<Archive> archive;
    if (impl && impl->source)
        archive.reset(new (std::nothrow) Archive(std::move(impl)));
    result = archive ? Status::ok : Status::no_memory;
    return archive;
}

std::unique_ptr<Archive> Archive::from_memory(const void* data, size_t size) {
    std::unique_ptr<Source> source(new (std::nothrow)
                                       MemorySource(static_cast<const unsigned char*>(data), size));
    return from_source(std::move(source));
}

std::unique_ptr<Archive> Archive::from_reader(Reader read, bool read_ahead) {
    std::unique_ptr<ForwardSource> source(new (std::nothrow)
                                              ForwardSource(std::move(read), read_ahead));
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!source || !impl)
        return nullptr;
    // A plain pointer to the object that `source` owns, taken before the move empties the local
    // one.
    impl->forward = source.get();
    impl->source = std::move(source);
    return std::unique_ptr<Archive>(new (std::nothrow) Archive(std::move(impl)));
}

std::unique_ptr<Archive> Archive::from_source(std::unique_ptr<Source> source) {
    // Also catches the null source that from_memory passes on when its allocation fails.
    if (!source || source->length() > kMaxArchiveLength)
        return nullptr;
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl)
        return nullptr;
    impl->source = std::move(source);
    return std::unique_ptr<Archive>(new (std::nothrow) Archive(std::move(impl)));
}

uint64_t Archive::length() const {
    return impl_->source->length();
}

Status Archive::for_each_entry(const std::function<bool(const Entry&)>& visit,
                               uint64_t* ended_at) const {
    // The walk may throw for want of memory, and so may `visit`; both become a status. Other
    // exceptions from `visit` pass through to the caller.
    try {
        return walk_entries(*impl_->source, visit, ended_at);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
}

Status Archive::for_each_entry(const std::function<bool(const Entry&)>& visit, uint64_t* ended_at,
                               const WalkOptions& options) const {
    try {
        return walk_entries(*impl_->source, visit, ended_at, &options);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
}

Status Archive::probe() const {
    return probe_source(*impl_->source);
}

// A compressed size of 0 marks a stored entry. The CRC is given back but not compared with the
// entry's; read_checked does that.
Status Archive::read(const Entry& entry, const Sink& sink, uint32_t* crc) const {
    const Source& source = *impl_->source;
    const uint64_t data = entry.compressed_size != 0 ? entry.compressed_size : entry.size;
    if (crc)
        *crc = 0;
    // Refused before the sink sees a byte.
    if (entry.data_offset + data > source.length())
        return Status::damaged;
    try {
        if (entry.compressed_size != 0 && entry.compressed_size >= impl_->pieces_from &&
            !source.sequential()) {
            const int helpers = impl_->spare.take(256);
            if (helpers > 0) {
                // Given back however the read ends, a sink's throw included.
                struct GiveBack {
                    SpareThreads& spare;
                    int count;
                    ~GiveBack() { spare.give(count); }
                } give_back{impl_->spare, helpers};
                PieceSettings settings;
                settings.piece = impl_->piece;
                // The helpers and the calling thread itself.
                settings.threads = helpers + 1;
                uint32_t got = 0;
                uint64_t produced = 0;
                const Status status =
                    read_in_pieces(source, entry, settings, sink, &got, &produced);
                // Without memory for its pieces, before anything went out,
                // the read runs on this thread alone.
                if (status != Status::no_memory || produced != 0) {
                    if (crc)
                        *crc = got;
                    return status;
                }
            }
        }
        // Any helpers taken above have been given back by now.
        CheckedSink checked{sink};
        const Status status = entry.compressed_size != 0 ? read_compressed(source, entry, checked)
                                                         : read_stored(source, entry, checked);
        if (crc)
            *crc = checked.crc;
        return status;
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
}

// A mismatch is known only after the sink has had all the data, so a caller must not rely on the
// output until this returns ok. A failed read keeps its own status.
Status Archive::read_checked(const Entry& entry, const Sink& sink, uint32_t* crc) const {
    uint32_t got = 0;
    const Status status = read(entry, sink, &got);
    if (crc)
        *crc = got;
    return status == Status::ok && got != entry.crc ? Status::crc_mismatch : status;
}

// The path follows the entry's header and goes out in chunks of up to 4096 bytes: one of 5000
// arrives as 4096 and 904, so the sink must join them.
Status Archive::read_path(const Entry& entry, const Sink& sink) const {
    unsigned char buffer[4096];
    const uint64_t offset = entry.offset + kEntryHeaderSize;
    try {
        for (uint64_t at = 0; at < entry.path_length;) {
            const uint64_t left = entry.path_length - at;
            const size_t want = left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer;
            if (impl_->source->read_at(offset + at, buffer, want) != want)
                return Status::read_failed;
            if (sink && !sink(buffer, want))
                return Status::invalid_argument;
            at += want;
        }
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
    return Status::ok;
}

}  // namespace quarnix
