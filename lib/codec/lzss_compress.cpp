#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/lzss_block.h"

// A block is encoded on an image: the kLzssHistory bytes before it followed by
// the block, so that the ring's contents (its initial spaces, for a stream's
// first block) are ordinary history. A match at distance d (1..4096) from
// stream offset n is the ring position (4078 + n - d) % 4096; comparing the
// image with itself at that distance also covers copies that overlap what
// they write. Matches never reach past the block's end, so a block's items
// depend on its bytes and their history alone.

namespace quarnix {

namespace {

constexpr uint32_t kWindow = kLzssHistory;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 18;
constexpr int kMaxHashBits = 16;

// A block's encoding looks at its caller's cancel flag every this many
// input bytes, so that a stop waits for no block to end.
constexpr size_t kCancelStride = 64 << 10;

bool cancel_set(const std::atomic<bool>* cancel) {
    return cancel && cancel->load(std::memory_order_relaxed);
}

struct Params {
    enum Parse { kGreedy, kLazy, kOptimal } parse;
    int depth;  // candidates tried (greedy, lazy) or tree nodes visited (optimal); 0: all
    bool four;  // trees by four bytes, the last position of each three-byte hash beside them
};

Params params_for(int level) {
    static constexpr Params table[] = {
        {Params::kGreedy, 8, false},  {Params::kGreedy, 16, false}, {Params::kLazy, 32, false},
        {Params::kLazy, 64, false},   {Params::kLazy, 256, false},  {Params::kOptimal, 16, true},
        {Params::kOptimal, 64, true}, {Params::kOptimal, 0, true},  {Params::kOptimal, 0, false},
    };
    return table[std::clamp(level, kLzssMinLevel, kLzssMaxLevel) - 1];
}

struct Match {
    uint32_t length;  // 0 when there is none of at least kMinMatch
    uint32_t distance;
};

// A table about as large as the image, so that small files do not pay for
// clearing a large one.
int hash_bits_for(size_t size) {
    int bits = 10;
    while (bits < kMaxHashBits && (size_t{1} << bits) < size)
        ++bits;
    return bits;
}

uint32_t hash3(const unsigned char* p, int bits) {
    const uint32_t v = p[0] | p[1] << 8 | p[2] << 16;
    return (v * 2654435761u) >> (32 - bits);
}

// Positions are kept biased by kBias, so that 0 can mean "none" and is always
// farther than the window from any position.
constexpr uint32_t kBias = 2 * kWindow;

// The longest a match at `pos` of an image of `size` bytes may be.
uint32_t match_limit(size_t size, size_t pos) {
    const size_t avail = size - pos;
    return avail < kMaxMatch ? static_cast<uint32_t>(avail) : kMaxMatch;
}

// The length of the match of `there` and `here`, known to be at least `len`,
// a byte at a time up to `limit`.
uint32_t extend_by_bytes(const unsigned char* there, const unsigned char* here, uint32_t len,
                         uint32_t limit) {
    while (len < limit && there[len] == here[len])
        ++len;
    return len;
}

// Hash chains over the image, for the greedy and lazy parses: each position
// links to the previous one with the same three-byte hash.
class ChainFinder {
  public:
    // The words of working memory a finder for an image of `size` bytes uses.
    static size_t words_for(size_t size) { return (size_t{1} << hash_bits_for(size)) + kWindow; }

    // `memory` holds words_for(size) words, which the finder clears.
    ChainFinder(const unsigned char* image, size_t size, int max_chain, uint32_t* memory)
        : image_(image),
          size_(size),
          max_chain_(max_chain),
          bits_(hash_bits_for(size)),
          head_(memory),
          prev_(memory + (size_t{1} << bits_)) {
        std::fill(memory, memory + words_for(size), 0u);
    }

    void insert(size_t pos) {
        if (pos + 2 >= size_)
            return;
        const uint32_t h = hash3(image_ + pos, bits_);
        prev_[pos & (kWindow - 1)] = head_[h];
        head_[h] = static_cast<uint32_t>(pos + kBias);
    }

    // The longest match for the bytes at `pos` among the positions inserted so
    // far within the window; called before `pos` itself is inserted.
    Match find(size_t pos) const {
        Match best{0, 0};
        const uint32_t limit = match_limit(size_, pos);
        if (limit < kMinMatch)
            return best;
        const unsigned char* here = image_ + pos;
        const uint32_t biased = static_cast<uint32_t>(pos + kBias);
        uint32_t cand = head_[hash3(here, bits_)];
        for (int chain = max_chain_; chain > 0 && biased - cand <= kWindow; --chain) {
            const unsigned char* there = image_ + (cand - kBias);
            if (there[best.length] == here[best.length] || best.length == 0) {
                const uint32_t len = extend_by_bytes(there, here, 0, limit);
                if (len > best.length && len >= kMinMatch) {
                    best = {len, biased - cand};
                    if (len == limit)
                        break;
                }
            }
            const uint32_t next = prev_[(cand - kBias) & (kWindow - 1)];
            if (next >= cand)
                break;
            cand = next;
        }
        return best;
    }

  private:
    const unsigned char* image_;
    size_t size_;
    int max_chain_;
    int bits_;
    uint32_t* head_;
    uint32_t* prev_;  // by position modulo the window
};

// Binary trees of the positions in the window, one for each hash of their
// first three (or four) bytes, ordered by the bytes that follow each position;
// every node's subtrees hold older positions than the node, so a walk that
// meets one beyond the window is done. Inserting a position walks from the
// root exactly to its neighbours in that order, which include its longest
// match. Trees by four bytes are smaller and quicker to walk; a match of three
// bytes is then looked for at the last position with the same three-byte
// hash only, which now and then misses one.
class TreeFinder {
  public:
    // The words of working memory a finder for an image of `size` bytes uses.
    static size_t words_for(size_t size, bool four) {
        return (size_t{four ? 2u : 1u} << table_bits(size)) + 2 * kCycle;
    }

    // `memory` holds words_for(size, four) words; the finder clears the tables.
    TreeFinder(const unsigned char* image, size_t size, int depth, bool four, uint32_t* memory)
        : image_(image),
          size_(size),
          depth_(depth > 0 ? depth : -1),
          four_(four),
          bits_(table_bits(size)),
          head_(memory),
          last3_(four ? memory + (size_t{1} << bits_) : nullptr),
          son_(memory + (size_t{four ? 2u : 1u} << bits_)) {
        std::fill(memory, son_, 0u);
    }

    // Inserts `pos` and returns its longest match among the positions before
    // it, as far as `depth` nodes show it.
    Match insert(size_t pos) {
        Match best{0, 0};
        const uint32_t limit = match_limit(size_, pos);
        if (limit < kMinMatch)
            return best;
        const unsigned char* here = image_ + pos;
        const uint32_t biased = static_cast<uint32_t>(pos + kBias);
        uint32_t three = 0;
        if (four_) {
            uint32_t* last = &last3_[hash3(here, bits_)];
            three = *last;
            *last = biased;
            if (limit < 4)
                return three_byte_match(here, biased, three);
        }
        uint32_t* root = &head_[four_ ? hash4(here, bits_) : hash3(here, bits_)];
        const uint32_t cand = *root;
        *root = biased;
        uint32_t* node = &son_[2 * (pos & (kCycle - 1))];
        if (size_ - pos >= kMaxMatch + 8)
            best = walk<true>(here, biased, kMaxMatch, cand, node);
        else
            best = walk<false>(here, biased, limit, cand, node);
        if (best.length < kMinMatch)
            best = four_ ? three_byte_match(here, biased, three) : Match{0, 0};
        return best;
    }

    // The end of the positions that insert_wide may take: before it every
    // comparison can read whole words.
    size_t wide_end() const { return size_ >= kMaxMatch + 8 ? size_ - (kMaxMatch + 8) : 0; }

    // insert() for each position of [from, to), all before wide_end(), with
    // the trees' kind fixed; writes each position's longest match to
    // length[pos - from] and its distance less one to distance[pos - from].
    // Both hashes come from one load, and a position's table slots are read
    // before the walk of the position before it: loads behind the walk's
    // mispredicted branches would start only once the walk was done.
    template <bool kFour>
    void insert_wide(size_t from, size_t to, uint8_t* length, uint16_t* distance) {
        if (from >= to)
            return;
        const int shift = 32 - bits_;
        uint32_t* root = nullptr;
        uint32_t* last = nullptr;
        auto find_slots = [&](size_t pos) {
            const uint32_t v = load_le32(image_ + pos);
            const uint32_t v3 = v & 0xFFFFFF;
            if (kFour)
                last = &last3_[(v3 * 2654435761u) >> shift];
            root = &head_[((kFour ? v : v3) * 2654435761u) >> shift];
        };
        find_slots(from);
        uint32_t next_cand = *root;
        uint32_t next_three = kFour ? *last : 0;
        for (size_t pos = from; pos < to; ++pos) {
            const unsigned char* here = image_ + pos;
            const uint32_t biased = static_cast<uint32_t>(pos + kBias);
            const uint32_t cand = next_cand, three = next_three;
            *root = biased;
            if (kFour)
                *last = biased;
            // The next position's slots hold what they will hold when its turn
            // comes: only its own insertion writes them after this one.
            find_slots(pos + 1);
            next_cand = *root;
            next_three = kFour ? *last : 0;
            Match best = walk<true>(here, biased, kMaxMatch, cand, &son_[2 * (pos & (kCycle - 1))]);
            if (best.length < kMinMatch)
                best = kFour ? three_byte_match(here, biased, three) : Match{0, 0};
            length[pos - from] = static_cast<uint8_t>(best.length);
            distance[pos - from] = static_cast<uint16_t>(best.distance - 1);
        }
    }

    bool four() const { return four_; }

  private:
    // Larger than the window, so that a node's slot is reused only once the
    // node is beyond reach.
    static constexpr uint32_t kCycle = 2 * kWindow;
    static_assert(kBias % kCycle == 0, "a biased position and its position share a node");

    // The window holds 4096 positions: larger tables than this only cost
    // cache.
    static int table_bits(size_t size) {
        return hash_bits_for(std::min<size_t>(size, size_t{1} << 15));
    }

    static uint32_t load_le32(const unsigned char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap32(v);
#endif
        return v;
    }

#if !defined(__SSE2__)
    // Eight bytes as a little-endian number, so that the lowest set bit of a
    // difference marks the first byte that differs, on any host.
    static uint64_t load_le64(const unsigned char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap64(v);
#endif
        return v;
    }
#endif

    // The length of the match of `there` and `here`: exact below kMaxMatch,
    // kMaxMatch or more when it reaches that far. Reads up to 24 bytes of
    // each. Where the walk goes next hangs on this length, and a branch on it
    // is mispredicted about one node in three, so it has none where it can.
    static uint32_t match_by_words(const unsigned char* there, const unsigned char* here) {
#if defined(__SSE2__)
        // A bit for each equal byte: 0-15 from one compare, 2-17 from another.
        const auto load = [](const unsigned char* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        const auto equal = [](__m128i a, __m128i b) {
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        };
        const uint32_t same =
            equal(load(there), load(here)) | equal(load(there + 2), load(here + 2)) << 2;
        return static_cast<uint32_t>(__builtin_ctz(~same));
#else
        const uint64_t d0 = load_le64(there) ^ load_le64(here);
        const uint64_t d1 = load_le64(there + 8) ^ load_le64(here + 8);
        const uint64_t d2 = load_le64(there + 16) ^ load_le64(here + 16);
        const uint32_t a = d0 ? static_cast<uint32_t>(__builtin_ctzll(d0)) / 8 : 8;
        const uint32_t b = d1 ? static_cast<uint32_t>(__builtin_ctzll(d1)) / 8 : 8;
        const uint32_t c = d2 ? static_cast<uint32_t>(__builtin_ctzll(d2)) / 8 : 8;
        return a < 8 ? a : 8 + (b < 8 ? b : 8 + c);
#endif
    }

    // Walks from `cand` down, splitting the tree around `here` into the two
    // subtrees of its new node. `kWords`: the image has kMaxMatch + 8 bytes
    // or more from `here` on, and `limit` is kMaxMatch.
    template <bool kWords>
    Match walk(const unsigned char* here, uint32_t biased, uint32_t limit, uint32_t cand,
               uint32_t* node) {
        uint32_t* smaller = node;
        uint32_t* larger = node + 1;
        // The matches of the last nodes that `here` went above and below: the
        // lengths only grow as the walk closes in on it, so the longer of the
        // two is the longest match of every node visited.
        uint32_t len_smaller = 0, len_larger = 0;
        uint32_t dist_smaller = 0, dist_larger = 0;
        for (int depth = depth_;; --depth) {
            const uint32_t distance = biased - cand;
            if (distance > kWindow || depth == 0) {
                *smaller = *larger = 0;
                return len_larger > len_smaller ? Match{len_larger, dist_larger}
                                                : Match{len_smaller, dist_smaller};
            }
            uint32_t* pair = &son_[2 * (cand & (kCycle - 1))];
            const unsigned char* there = here - distance;
            const uint32_t len =
                kWords ? match_by_words(there, here)
                       : extend_by_bytes(there, here, std::min(len_smaller, len_larger), limit);
            if (len >= limit) {
                // Equal as far as matches go: the candidate's place is ours.
                *smaller = pair[0];
                *larger = pair[1];
                return {limit, distance};
            }
            if (there[len] < here[len]) {
                *smaller = cand;
                smaller = &pair[1];
                cand = *smaller;
                len_smaller = len;
                dist_smaller = distance;
            } else {
                *larger = cand;
                larger = &pair[0];
                cand = *larger;
                len_larger = len;
                dist_larger = distance;
            }
        }
    }

    static uint32_t hash4(const unsigned char* p, int bits) {
        const uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        return (v * 2654435761u) >> (32 - bits);
    }

    Match three_byte_match(const unsigned char* here, uint32_t biased, uint32_t three) const {
        if (biased - three > kWindow)
            return {0, 0};
        const unsigned char* there = here - (biased - three);
        if (there[0] == here[0] && there[1] == here[1] && there[2] == here[2])
            return {3, biased - three};
        return {0, 0};
    }

    const unsigned char* image_;
    size_t size_;
    int depth_;
    bool four_;
    int bits_;
    uint32_t* head_;
    uint32_t* last3_;  // trees by four bytes only
    uint32_t* son_;    // each node's two subtrees, by position modulo kCycle
};

// Writes a block's items into `items`, sized for the worst case up front: no
// item has more bytes than the input it stands for.
class ItemWriter {
  public:
    ItemWriter(LzssItems* items, size_t size, uint64_t offset) : items_(items), offset_(offset) {
        items_->count = 0;
        items_->flags.assign(size / 8 + 1, 0);
        items_->payload.resize(size);
        flags_ = items_->flags.data();
        payload_ = items_->payload.data();
    }

    void literal(unsigned char byte) {
        flags_[count_ / 8] |= static_cast<unsigned char>(1u << (count_ % 8));
        ++count_;
        payload_[length_++] = byte;
    }

    // A reference at `pos` of the block.
    void reference(size_t pos, uint32_t distance, uint32_t length) {
        ++count_;
        const uint32_t ring = static_cast<uint32_t>(4078 + offset_ + pos - distance) & 4095u;
        payload_[length_++] = static_cast<unsigned char>(ring & 0xFF);
        payload_[length_++] =
            static_cast<unsigned char>(((ring >> 4) & 0xF0) | (length - kMinMatch));
    }

    void finish() {
        items_->count = count_;
        items_->flags.resize(count_ / 8 + 1);
        items_->payload.resize(length_);
    }

  private:
    LzssItems* items_;
    uint64_t offset_;
    unsigned char* flags_;
    unsigned char* payload_;
    uint64_t count_ = 0;
    size_t length_ = 0;
};

// False when `cancel` was seen set.
bool parse_greedy_or_lazy(const unsigned char* image, size_t size, ChainFinder& finder, bool lazy,
                          ItemWriter& out, const std::atomic<bool>* cancel) {
    size_t pos = kWindow;
    size_t look = pos + kCancelStride;
    Match m = finder.find(pos);
    while (pos < size) {
        if (pos >= look) {
            if (cancel_set(cancel))
                return false;
            look = pos + kCancelStride;
        }
        if (m.length < kMinMatch) {
            out.literal(image[pos]);
            finder.insert(pos);
            ++pos;
            m = finder.find(pos);
            continue;
        }
        finder.insert(pos);
        if (lazy && m.length < kMaxMatch) {
            Match next = finder.find(pos + 1);
            if (next.length > m.length) {
                out.literal(image[pos]);
                ++pos;
                m = next;
                continue;
            }
        }
        out.reference(pos - kWindow, m.distance, m.length);
        for (size_t k = 1; k < m.length; ++k)
            finder.insert(pos + k);
        pos += m.length;
        m = finder.find(pos);
    }
    return true;
}

// With a fixed price per item (9 bits a literal, 17 a reference), the cheapest
// parse needs only the longest match at each position: every shorter length
// of it is available at the same distance.
// `length` and `distance` have room for a value at each position of the block.
// False when `cancel` was seen set.
bool parse_optimal(const unsigned char* image, size_t size, TreeFinder& finder, uint8_t* length,
                   uint16_t* distance, ItemWriter& out, const std::atomic<bool>* cancel) {
    const size_t n = size - kWindow;
    const size_t wide = std::max(finder.wide_end(), size_t{kWindow}) - kWindow;
    for (size_t from = 0; from < wide; from += kCancelStride) {
        if (cancel_set(cancel))
            return false;
        const size_t to = std::min(wide, from + kCancelStride);
        if (finder.four())
            finder.insert_wide<true>(kWindow + from, kWindow + to, length + from, distance + from);
        else
            finder.insert_wide<false>(kWindow + from, kWindow + to, length + from, distance + from);
    }
    for (size_t i = wide; i < n; ++i) {
        const Match m = finder.insert(kWindow + i);
        length[i] = static_cast<uint8_t>(m.length);
        distance[i] = static_cast<uint16_t>(m.distance - 1);
    }

    // Backward pass; cost[i % 32] is the cheapest price of the input from i on.
    // `length` is overwritten with the chosen item: below kMinMatch a literal.
    // A reference of length l < L can beat length l + 1 only where the price
    // from i + l is below the price from i + l + 1 (a dip), so only the
    // longest length and the dips within it are tried; `dips` has bit k set
    // when i + k is one.
    uint32_t cost[32] = {};
    uint32_t dips = 0;
    for (size_t i = n; i-- > 0;) {
        uint32_t best = 9 + cost[(i + 1) % 32];
        const uint32_t longest = length[i];
        uint32_t c = longest >= kMinMatch ? 17 + cost[(i + longest) % 32] : ~0u;
        const bool take = c < best;
        best = take ? c : best;
        uint8_t choice = take ? static_cast<uint8_t>(longest) : 1;
        for (uint32_t k = dips & ((1u << longest) - 1) & ~7u; k != 0; k &= k - 1) {
            const uint32_t len = static_cast<uint32_t>(__builtin_ctz(k));
            c = 17 + cost[(i + len) % 32];
            if (c < best) {
                best = c;
                choice = static_cast<uint8_t>(len);
            }
        }
        dips = (dips << 1) | (best < cost[(i + 1) % 32] ? 2u : 0u);
        cost[i % 32] = best;
        length[i] = choice;
    }

    for (size_t i = 0; i < n;) {
        if (length[i] < kMinMatch) {
            out.literal(image[kWindow + i]);
            ++i;
        } else {
            out.reference(i, distance[i] + 1u, length[i]);
            i += length[i];
        }
    }
    return true;
}

// At least `bytes` of working memory from `scratch`, which keeps it for the
// calls after this one; nullptr when it cannot be had.
void* reserve(LzssScratch* scratch, size_t bytes) {
    if (scratch->capacity < bytes) {
        // Freed first, so that growing never holds both.
        scratch->memory.reset();
        scratch->capacity = 0;
        scratch->memory.reset(new (std::nothrow) uint32_t[(bytes + 3) / 4]);
        if (!scratch->memory)
            return nullptr;
        scratch->capacity = bytes;
    }
    return scratch->memory.get();
}

}  // namespace

bool lzss_encode_block(const unsigned char* image, size_t size, uint64_t offset, int level,
                       LzssItems* items, LzssScratch* scratch, const std::atomic<bool>* cancel) {
    ItemWriter out(items, size, offset);
    const size_t image_size = kWindow + size;
    const Params params = params_for(level);
    // Before a stream's first block the history is all spaces: every position
    // of it that begins kMaxMatch spaces offers what the nearest such one
    // does, so only that one and those after it need to be known.
    const size_t known = offset == 0 ? kWindow - kMaxMatch - 1 : 0;
    bool ok = true;
    if (size == 0) {
    } else if (params.parse == Params::kOptimal) {
        // The finder's words, then a distance and a length for each position.
        const size_t words = TreeFinder::words_for(image_size, params.four);
        auto* memory = static_cast<uint32_t*>(reserve(scratch, 4 * words + 3 * size));
        ok = memory != nullptr;
        if (ok) {
            TreeFinder finder(image, image_size, params.depth, params.four, memory);
            for (size_t pos = known; pos < kWindow; ++pos)
                finder.insert(pos);
            auto* distance = reinterpret_cast<uint16_t*>(memory + words);
            auto* length = reinterpret_cast<uint8_t*>(distance + size);
            ok = parse_optimal(image, image_size, finder, length, distance, out, cancel);
        }
    } else {
        const size_t words = ChainFinder::words_for(image_size);
        auto* memory = static_cast<uint32_t*>(reserve(scratch, 4 * words));
        ok = memory != nullptr;
        if (ok) {
            ChainFinder finder(image, image_size, params.depth, memory);
            for (size_t pos = known; pos < kWindow; ++pos)
                finder.insert(pos);
            ok = parse_greedy_or_lazy(image, image_size, finder, params.parse == Params::kLazy, out,
                                      cancel);
        }
    }
    out.finish();
    if (!ok)
        *items = LzssItems();
    return ok;
}

void lzss_join_init(LzssJoin* join) {
    join->length = 0;
    join->items = 0;
}

size_t lzss_join(LzssJoin* join, const LzssItems& items, unsigned char* out) {
    const unsigned char* payload = items.payload.data();
    const unsigned char* flags = items.flags.data();
    unsigned char* const start = out;
    uint64_t k = 0;
    // One item into the unfinished group; a complete group goes out.
    auto one = [&] {
        if (join->items == 0) {
            join->group[0] = 0;
            join->length = 1;
        }
        const unsigned literal = flags[k / 8] >> (k % 8) & 1u;
        join->group[0] |= static_cast<unsigned char>(literal << join->items);
        join->group[join->length++] = *payload++;
        if (!literal)
            join->group[join->length++] = *payload++;
        ++k;
        if (++join->items == 8) {
            std::memcpy(out, join->group, join->length);
            out += join->length;
            join->items = 0;
            join->length = 0;
        }
    };
    while (k < items.count && join->items != 0)
        one();
    // Between groups, eight items at a time: their flag bits are the group's
    // flag byte, and their bytes follow it as they are.
    const unsigned shift = static_cast<unsigned>(k % 8);
    for (; items.count - k >= 8; k += 8) {
        const unsigned char* f = flags + k / 8;
        const auto flag =
            static_cast<unsigned char>(shift == 0 ? f[0] : (f[0] >> shift | f[1] << (8 - shift)));
        const size_t bytes = 16 - static_cast<size_t>(__builtin_popcount(flag));
        *out++ = flag;
        std::memcpy(out, payload, bytes);
        out += bytes;
        payload += bytes;
    }
    while (k < items.count)
        one();
    return static_cast<size_t>(out - start);
}

size_t lzss_join_end(LzssJoin* join, unsigned char* out) {
    const size_t length = join->length;
    std::memcpy(out, join->group, length);
    lzss_join_init(join);
    return length;
}

uint64_t lzss_compress(unsigned char* dst, uint64_t dst_capacity, const unsigned char* src,
                       uint64_t src_size, int level) {
    if (src_size == 0)
        return 0;
    const uint64_t bound = lzss_compress_bound(src_size) + sizeof(LzssJoin::group);
    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[kWindow + src_size]);
    std::unique_ptr<unsigned char[]> stream(new (std::nothrow) unsigned char[bound]);
    if (!image || !stream)
        return 0;
    std::memset(image.get(), ' ', kWindow);
    std::memcpy(image.get() + kWindow, src, src_size);

    // The blocks lie side by side in one image: each one's history is the
    // end of the block before it.
    LzssItems items;
    LzssScratch scratch;
    LzssJoin join;
    lzss_join_init(&join);
    uint64_t length = 0;
    for (uint64_t at = 0; at < src_size; at += kLzssBlock) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(kLzssBlock, src_size - at));
        if (!lzss_encode_block(image.get() + at, size, at, level, &items, &scratch))
            return 0;
        length += lzss_join(&join, items, stream.get() + length);
    }
    length += lzss_join_end(&join, stream.get() + length);
    if (length > dst_capacity)
        return 0;
    std::memcpy(dst, stream.get(), length);
    return length;
}

}  // namespace quarnix
