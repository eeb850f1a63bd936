#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "lzss.h"

// The encoder works on a window image: 4096 spaces followed by the input, so
// that the ring's initial fill is ordinary history. A match at distance d
// (1..4096) from input position n is the ring position (4078 + n - d) % 4096;
// comparing the image with itself at that distance also covers copies that
// overlap what they write.

namespace {

constexpr uint64_t kWindow = 4096;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 18;
constexpr int kMaxHashBits = 16;
constexpr int64_t kNone = -1;

struct Params {
    enum Parse { kGreedy, kLazy, kOptimal } parse;
    int max_chain;
};

Params params_for(int level) {
    static constexpr Params table[] = {
        {Params::kGreedy, 8},    {Params::kGreedy, 16},    {Params::kLazy, 32},
        {Params::kLazy, 64},     {Params::kLazy, 256},     {Params::kOptimal, 96},
        {Params::kOptimal, 256}, {Params::kOptimal, 1024}, {Params::kOptimal, 4096},
    };
    if (level < kLzssMinLevel)
        level = kLzssMinLevel;
    if (level > kLzssMaxLevel)
        level = kLzssMaxLevel;
    return table[level - 1];
}

struct Match {
    uint32_t length;  // 0 when there is none of at least kMinMatch
    uint32_t distance;
};

// Hash chains over the window image; each position links to the previous one
// with the same three-byte hash, and links older than the window are dropped.
class MatchFinder {
  public:
    MatchFinder(const unsigned char* image, uint64_t image_size, int max_chain)
        : image_(image),
          size_(image_size),
          max_chain_(max_chain),
          hash_bits_(bits_for(image_size)) {
        head_.reset(new (std::nothrow) int64_t[size_t{1} << hash_bits_]);
        if (head_)
            std::fill(head_.get(), head_.get() + (size_t{1} << hash_bits_), kNone);
    }

    bool ok() const { return head_ && prev_; }

    void insert(uint64_t pos) {
        if (pos + 2 >= size_)
            return;
        uint32_t h = hash(pos);
        prev_[pos & (kWindow - 1)] = head_[h];
        head_[h] = static_cast<int64_t>(pos);
    }

    // The longest match for the bytes at `pos` among the positions inserted so
    // far within the window. Must be called before `pos` itself is inserted.
    // `hint`, a distance worth trying first (that of the match just before),
    // often ends the search at once on repetitive data: a match as long as
    // the limit cannot be bettered.
    Match find(uint64_t pos, uint32_t hint = 0) const {
        Match best{0, 0};
        uint64_t avail = size_ - pos;
        uint32_t limit = avail < kMaxMatch ? static_cast<uint32_t>(avail) : kMaxMatch;
        if (limit < kMinMatch)
            return best;
        const unsigned char* here = image_ + pos;
        if (hint != 0 && hint <= pos) {
            const unsigned char* there = here - hint;
            uint32_t len = 0;
            while (len < limit && there[len] == here[len])
                ++len;
            if (len >= kMinMatch) {
                best = {len, hint};
                if (len == limit)
                    return best;
            }
        }
        int64_t cand = head_[hash(pos)];
        for (int chain = max_chain_; cand != kNone && chain > 0; --chain) {
            uint64_t c = static_cast<uint64_t>(cand);
            if (pos - c > kWindow)
                break;
            const unsigned char* there = image_ + c;
            if (there[best.length] == here[best.length] || best.length == 0) {
                uint32_t len = 0;
                while (len < limit && there[len] == here[len])
                    ++len;
                if (len > best.length && len >= kMinMatch) {
                    best = {len, static_cast<uint32_t>(pos - c)};
                    if (len == limit)
                        break;
                }
            }
            int64_t next = prev_[c & (kWindow - 1)];
            if (next >= cand)
                break;
            cand = next;
        }
        return best;
    }

  private:
    // A table about as large as the image, so that small files do not pay
    // for clearing a large one.
    static int bits_for(uint64_t size) {
        int bits = 10;
        while (bits < kMaxHashBits && (uint64_t{1} << bits) < size)
            ++bits;
        return bits;
    }

    uint32_t hash(uint64_t pos) const {
        uint32_t v = image_[pos] | image_[pos + 1] << 8 | image_[pos + 2] << 16;
        return (v * 2654435761u) >> (32 - hash_bits_);
    }

    const unsigned char* image_;
    uint64_t size_;
    int max_chain_;
    int hash_bits_;
    std::unique_ptr<int64_t[]> head_;
    std::unique_ptr<int64_t[]> prev_{new (std::nothrow) int64_t[kWindow]};
};

// Writes items and their flag bytes; reports overflow instead of writing past
// the capacity.
class Emitter {
  public:
    Emitter(unsigned char* dst, uint64_t capacity) : dst_(dst), cap_(capacity) {}

    void literal(unsigned char byte) {
        if (!begin_item(1))
            return;
        dst_[flag_pos_] |= static_cast<unsigned char>(1u << bit_);
        dst_[len_++] = byte;
        ++bit_;
    }

    void reference(uint64_t input_pos, uint32_t distance, uint32_t length) {
        if (!begin_item(2))
            return;
        uint32_t ring = static_cast<uint32_t>(4078 + input_pos - distance) & 4095u;
        dst_[len_++] = static_cast<unsigned char>(ring & 0xFF);
        dst_[len_++] = static_cast<unsigned char>(((ring >> 4) & 0xF0) | (length - kMinMatch));
        ++bit_;
    }

    uint64_t finish() const { return overflow_ ? 0 : len_; }

  private:
    bool begin_item(uint64_t bytes) {
        if (overflow_)
            return false;
        if (bit_ == 8) {
            if (len_ >= cap_) {
                overflow_ = true;
                return false;
            }
            flag_pos_ = len_++;
            dst_[flag_pos_] = 0;
            bit_ = 0;
        }
        if (cap_ - len_ < bytes) {
            overflow_ = true;
            return false;
        }
        return true;
    }

    unsigned char* dst_;
    uint64_t cap_;
    uint64_t len_ = 0;
    uint64_t flag_pos_ = 0;
    int bit_ = 8;
    bool overflow_ = false;
};

void parse_greedy_or_lazy(const unsigned char* image, uint64_t size, MatchFinder& finder, bool lazy,
                          Emitter& out) {
    uint64_t pos = kWindow;
    Match m = finder.find(pos);
    while (pos < size) {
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
        for (uint64_t k = 1; k < m.length; ++k)
            finder.insert(pos + k);
        pos += m.length;
        m = finder.find(pos);
    }
}

// With a fixed price per item (9 bits a literal, 17 a reference), the cheapest
// parse needs only the longest match at each position: every shorter length
// of it is available at the same distance.
bool parse_optimal(const unsigned char* image, uint64_t size, MatchFinder& finder, Emitter& out) {
    uint64_t n = size - kWindow;
    std::unique_ptr<uint8_t[]> length(new (std::nothrow) uint8_t[n]);
    std::unique_ptr<uint16_t[]> distance(new (std::nothrow) uint16_t[n]);
    if (!length || !distance)
        return false;
    uint32_t hint = 0;
    for (uint64_t i = 0; i < n; ++i) {
        Match m = finder.find(kWindow + i, hint);
        hint = m.distance;
        length[i] = static_cast<uint8_t>(m.length);
        distance[i] = static_cast<uint16_t>(m.distance - 1);
        finder.insert(kWindow + i);
    }

    // Backward pass; cost[i % 32] is the cheapest price of the input from i on.
    // `length` is overwritten with the chosen item: below kMinMatch a literal.
    uint64_t cost[32] = {};
    for (uint64_t i = n; i-- > 0;) {
        uint64_t best = 9 + cost[(i + 1) % 32];
        uint8_t choice = 1;
        for (uint32_t len = kMinMatch; len <= length[i]; ++len) {
            uint64_t c = 17 + cost[(i + len) % 32];
            if (c < best) {
                best = c;
                choice = static_cast<uint8_t>(len);
            }
        }
        cost[i % 32] = best;
        length[i] = choice;
    }

    for (uint64_t i = 0; i < n;) {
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

}  // namespace

uint64_t lzss_compress(unsigned char* dst, uint64_t dst_capacity, const unsigned char* src,
                       uint64_t src_size, int level) {
    if (src_size == 0)
        return 0;
    uint64_t size = kWindow + src_size;
    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[size]);
    if (!image)
        return 0;
    std::memset(image.get(), ' ', kWindow);
    std::memcpy(image.get() + kWindow, src, src_size);

    Params params = params_for(level);
    MatchFinder finder(image.get(), size, params.max_chain);
    if (!finder.ok())
        return 0;
    for (uint64_t pos = 0; pos < kWindow; ++pos)
        finder.insert(pos);

    Emitter out(dst, dst_capacity);
    if (params.parse == Params::kOptimal) {
        if (!parse_optimal(image.get(), size, finder, out))
            return 0;
    } else {
        parse_greedy_or_lazy(image.get(), size, finder, params.parse == Params::kLazy, out);
    }
    return out.finish();
}
