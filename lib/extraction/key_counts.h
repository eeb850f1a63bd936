// The key table of an extraction: how many entries in flight make a file at
// each key hash. Owns only its slots; knows nothing of entries or files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarnix {
namespace extraction {

// Counts of the key hashes of the entries in flight: open addressing, so
// that the steady state allocates nothing.
class KeyCounts {
  public:
    // Empties the table and sizes it for up to `most` distinct hashes.
    void reserve(size_t most);
    // True when `hash` has a count above 0.
    bool contains(uint64_t hash) const;
    // Counts `hash` once more.
    void add(uint64_t hash);
    // Counts `hash` once less; nothing when it is not counted.
    void remove(uint64_t hash);

  private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t count = 0;
    };
    size_t find(uint64_t hash) const;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

}  // namespace extraction
}  // namespace quarnix
