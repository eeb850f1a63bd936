// The key table of an extraction (see key_counts.h): its slots only.
#include "extraction/key_counts.h"

namespace quarnix {
namespace extraction {

namespace {

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

}  // namespace

void KeyCounts::reserve(size_t most) {
    size_t size = 16;
    while (size < most * 2)
        size <<= 1;
    slots_.assign(size, Slot());
    mask_ = size - 1;
}

bool KeyCounts::contains(uint64_t hash) const {
    return slots_[find(hash)].count != 0;
}

void KeyCounts::add(uint64_t hash) {
    Slot& slot = slots_[find(hash)];
    slot.hash = hash;
    ++slot.count;
}

void KeyCounts::remove(uint64_t hash) {
    size_t hole = find(hash);
    if (slots_[hole].count == 0 || --slots_[hole].count != 0)
        return;
    // Later slots of the run move back into the hole, where their home allows.
    for (size_t next = (hole + 1) & mask_; slots_[next].count != 0; next = (next + 1) & mask_) {
        const size_t home = mix(slots_[next].hash) & mask_;
        const bool stays =
            hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!stays) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = Slot();
}

size_t KeyCounts::find(uint64_t hash) const {
    size_t at = mix(hash) & mask_;
    while (slots_[at].count != 0 && slots_[at].hash != hash)
        at = (at + 1) & mask_;
    return at;
}

}  // namespace extraction
}  // namespace quarnix
