// An entry's data held in memory: lent by the stream (or read off it) on the
// calling thread, read by the worker that makes the entry's file.
#include <cstring>
#include <new>

#include "extraction/extraction.h"

namespace quarnix {
namespace extraction {

size_t HeldData::read_at(uint64_t offset, unsigned char* buffer, size_t size) const {
    if (lease_.lent())
        return lease_.read_at(offset, buffer, size);
    if (offset < base_ || offset >= base_ + size_)
        return 0;
    const uint64_t left = base_ + size_ - offset;
    const size_t n = left < size ? static_cast<size_t>(left) : size;
    std::memcpy(buffer, bytes_ + (offset - base_), n);
    return n;
}

size_t HeldData::span(uint64_t at, const unsigned char** bytes) const {
    if (lease_.lent())
        return lease_.span(at, bytes);
    *bytes = bytes_ + at;
    return static_cast<size_t>(size_ - at);
}

bool HeldData::keep_lent(DataRing& ring, uint64_t offset, uint64_t size) {
    if (!ring.count_lent(offset, size)) {
        lease_.release();
        return false;
    }
    held_ = lent_ = true;
    base_ = offset;
    size_ = size;
    return true;
}

bool HeldData::take_lent(const ForwardSource& lender, DataRing& ring, uint64_t offset,
                         uint64_t size) {
    release();
    return (size == 0 || lender.lend(offset, size, &lease_)) && keep_lent(ring, offset, size);
}

bool HeldData::take(const Source& stream, const ForwardSource* lender, DataRing& ring,
                    uint64_t offset, uint64_t size) {
    release();
    // The walk has read an entry it hands over to its last byte, so the
    // stream has them still: they are lent, never copied on this thread.
    if (lender && (size == 0 || lender->lend(offset, size, &lease_)))
        return keep_lent(ring, offset, size);
    unsigned char* bytes = ring.take(size);
    if (!bytes)
        return false;
    uint64_t got = 0;
    while (got < size) {
        const uint64_t left = size - got;
        const size_t want = left < (1u << 30) ? static_cast<size_t>(left) : (1u << 30);
        const size_t n = stream.read_at(offset + got, bytes + got, want);
        if (n == 0)
            break;
        got += n;
    }
    bytes_ = bytes;
    held_ = true;
    base_ = offset;
    size_ = got;
    return true;
}

void HeldData::release() {
    lease_.release();
    bytes_ = nullptr;
    held_ = lent_ = false;
    base_ = 0;
    size_ = 0;
}

bool DataRing::count_lent(uint64_t offset, uint64_t size) {
    if (!lent_.empty() && offset + size - lent_.front().at > data_ring_size())
        return false;
    lent_.push_back(Stretch{offset, size});
    return true;
}

unsigned char* DataRing::take(uint64_t size) {
    const uint64_t capacity = data_ring_size();
    if (size > capacity || failed_)
        return nullptr;
    if (!bytes_) {
        bytes_.reset(new (std::nothrow) unsigned char[capacity]);
        failed_ = !bytes_;
        if (failed_)
            return nullptr;
    }
    // An empty stretch still takes a byte, so that each has a place.
    const uint64_t need = size > 0 ? size : 1;
    uint64_t at = head_;
    if (used_.empty()) {
        at = 0;
    } else {
        const uint64_t oldest = used_.front().at;
        if (oldest < head_) {
            // In use: [oldest, head_). Free: [head_, capacity) then [0, oldest).
            if (head_ + need > capacity)
                at = 0;
            if (at == 0 && need > oldest)
                return nullptr;
        } else {
            // Wrapped: in use from oldest to the end and from 0 to head_.
            if (head_ + need > oldest)
                return nullptr;
        }
    }
    used_.push_back(Stretch{at, need});
    head_ = at + need;
    return bytes_.get() + at;
}

void DataRing::give_back(bool lent) {
    if (lent) {
        if (!lent_.empty())
            lent_.pop_front();
        return;
    }
    if (!used_.empty())
        used_.pop_front();
    if (used_.empty())
        head_ = 0;
}

}  // namespace extraction
}  // namespace quarnix
