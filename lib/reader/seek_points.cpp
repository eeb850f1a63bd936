// Seek points saved and given back: an entry's points, each with its ring
// where the ring cannot be rebuilt cheaply (compressed, a group of rings at
// a time), in a list that a later mount reads back and checks.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quarnix/crc32.h"
#include "quarnix/lzss.h"
#include "reader/random_access.h"

namespace quarnix {

namespace {

constexpr size_t kExportedPoint = 28;  // out, in, flags, items, pending
constexpr size_t kExportedHead = 13;   // count, ended, end
// Rings are compressed this many at a time: enough for the encoder to find
// what they share, little enough for its working memory.
constexpr size_t kRingsPerGroup = 64;
constexpr size_t kGroupLength = 4;  // before each group's stream

void put_le(std::string* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

std::string Archive::export_seek_points(const Entry& entry) const {
    std::string out;
    RandomAccess* r = impl_->random;
    if (!r || entry.compressed_size == 0)
        return out;
    try {
        std::lock_guard<std::mutex> hold(r->lock);
        const auto found = r->entries.find(entry.data_offset);
        if (found == r->entries.end() || found->second.later.empty())
            return out;
        const EntryIndex& index = found->second;
        out.reserve(kExportedHead + index.later.size() * kExportedPoint);
        put_le(&out, index.later.size(), 4);
        put_le(&out, index.ended ? 1 : 0, 1);
        put_le(&out, index.end, 8);
        for (const SeekPoint& p : index.later) {
            put_le(&out, p.out, 8);
            put_le(&out, p.in, 8);
            put_le(&out, p.decoder.flags, 4);
            put_le(&out, p.decoder.items, 4);
            put_le(&out, static_cast<uint32_t>(p.decoder.pending), 4);
        }
        // Then which points have their ring, and those rings, compressed.
        // A ring goes with the CRC-32 of the segment it begins, which an
        // import checks before any byte decoded from the ring is used.
        std::vector<const SeekPoint*> ringed;
        for (const SeekPoint& p : index.later) {
            const bool kept = !p.history.empty() && p.has_crc;
            out.push_back(kept ? '\1' : '\0');
            if (kept)
                ringed.push_back(&p);
        }
        for (const SeekPoint* p : ringed)
            put_le(&out, p->segment_crc, 4);
        std::vector<unsigned char> rings;
        std::vector<unsigned char> packed;
        for (size_t first = 0; first < ringed.size(); first += kRingsPerGroup) {
            const size_t count = std::min(kRingsPerGroup, ringed.size() - first);
            rings.clear();
            for (size_t i = first; i < first + count; ++i)
                rings.insert(rings.end(), ringed[i]->history.begin(), ringed[i]->history.end());
            packed.resize(static_cast<size_t>(lzss_compress_bound(rings.size())));
            const uint64_t length =
                lzss_compress(packed.data(), packed.size(), rings.data(), rings.size(), 1);
            if (length == 0)
                return std::string();
            put_le(&out, length, kGroupLength);
            out.append(reinterpret_cast<const char*>(packed.data()), static_cast<size_t>(length));
        }
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

namespace {

// Gives the points of `index` the rings that follow them in an exported list
// (`bytes[0, size)`, from the flags on); false when they cannot be the
// rings of those points.
bool import_rings(const unsigned char* bytes, size_t size, EntryIndex* index) {
    const size_t count = index->later.size();
    if (size < count)
        return false;
    std::vector<SeekPoint*> ringed;
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] > 1)
            return false;
        if (bytes[i] == 1)
            ringed.push_back(&index->later[i]);
    }
    size_t at = count;
    if ((size - at) / 4 < ringed.size())
        return false;
    for (SeekPoint* p : ringed) {
        p->segment_crc = static_cast<uint32_t>(get_le(bytes + at, 4));
        p->has_crc = true;
        at += 4;
    }
    std::vector<unsigned char> rings;
    for (size_t first = 0; first < ringed.size(); first += kRingsPerGroup) {
        const size_t in_group = std::min(kRingsPerGroup, ringed.size() - first);
        if (size - at < kGroupLength)
            return false;
        const uint64_t length = get_le(bytes + at, kGroupLength);
        at += kGroupLength;
        if (length == 0 || length > size - at)
            return false;
        rings.resize(in_group * kLzssHistory);
        if (unlzss(rings.data(), static_cast<uint32_t>(rings.size()), bytes + at,
                   static_cast<uint32_t>(length)) != rings.size())
            return false;
        at += static_cast<size_t>(length);
        for (size_t i = 0; i < in_group; ++i) {
            const unsigned char* ring = rings.data() + i * kLzssHistory;
            ringed[first + i]->history.assign(ring, ring + kLzssHistory);
            ringed[first + i]->saved_ring = true;
        }
    }
    return at == size;
}

}  // namespace

Status Archive::import_seek_points(const Entry& entry, const void* data, size_t size) {
    RandomAccess* r = impl_->random;
    if (!r)
        return Status::no_memory;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (entry.compressed_size == 0 || size < kExportedHead)
        return Status::invalid_argument;
    const uint64_t count = get_le(bytes, 4);
    const uint64_t ended = get_le(bytes + 4, 1);
    const uint64_t end = get_le(bytes + 5, 8);
    // A list without rings (as earlier versions wrote it) ends after its
    // points; one with rings goes on with them.
    if (count == 0 || ended > 1 || count > (size - kExportedHead) / kExportedPoint)
        return Status::invalid_argument;
    const size_t points_end = kExportedHead + static_cast<size_t>(count) * kExportedPoint;
    try {
        EntryIndex index;
        index.later.reserve(count);
        uint64_t out = 0;
        uint64_t in = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const unsigned char* f = bytes + kExportedHead + i * kExportedPoint;
            SeekPoint p;
            p.out = get_le(f, 8);
            p.in = get_le(f + 8, 8);
            p.decoder.flags = static_cast<uint32_t>(get_le(f + 16, 4));
            p.decoder.items = static_cast<uint32_t>(get_le(f + 20, 4));
            p.decoder.pending = static_cast<int32_t>(static_cast<uint32_t>(get_le(f + 24, 4)));
            p.decoder.produced = p.out;
            // Each segment as decoding makes it: a little over kSegment of
            // output, its stream further on, a decoder state there can be.
            const bool placed = p.out > out + kSegment && p.out <= out + kSegment + 32 &&
                                p.out < entry.size && p.in > in && p.in <= entry.compressed_size;
            if (!placed || p.decoder.items > 8 || p.decoder.flags >= (1u << p.decoder.items) ||
                p.decoder.pending < -1 || p.decoder.pending > 255)
                return Status::invalid_argument;
            p.decoder.remaining = entry.size - p.out;
            out = p.out;
            in = p.in;
            index.later.push_back(std::move(p));
        }
        if (ended == 1 && (end <= out || end > entry.size))
            return Status::invalid_argument;
        index.ended = ended == 1;
        index.end = index.ended ? end : 0;
        if (size > points_end && !import_rings(bytes + points_end, size - points_end, &index))
            return Status::invalid_argument;
        std::lock_guard<std::mutex> hold(r->lock);
        EntryIndex& known = r->entries[entry.data_offset];
        // What decoding found already stays, and so do its segments.
        if (known.later.size() >= index.later.size())
            return Status::ok;
        drop_points_from(*r, entry, known, 0);
        Ahead& ahead = r->ahead;
        if (ahead.running && ahead.entry == entry.data_offset) {
            // Its segments follow the points that go.
            ahead.stop = true;
            for (Segment& s : ahead.segments)
                give_back(*r, std::move(s));
            ahead.segments.clear();
            ahead.bytes = 0;
        }
        index.imported = true;
        index.no_ahead = known.no_ahead;
        known = std::move(index);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
    r->moved.notify_all();
    return Status::ok;
}

}  // namespace quarnix
