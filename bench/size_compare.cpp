// Compressed sizes of lzss_compress beside two encoders written here from the
// stream format alone: an optimal parse over brute-force matches, and a lazy
// matcher over the same matches. Their streams are decoded by unlzss to prove
// them valid.
//   size_compare [BYTES]    (default 1 MiB of this machine's headers)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_data.h"
#include "lzss.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Item {
    unsigned length;    // 1: a literal
    unsigned distance;  // 1..4096 for a reference
};

// Longest match at every position by trying all 4096 distances, against the
// input preceded by the ring's 4096 spaces.
std::vector<Item> brute_force_matches(const Bytes& in) {
    const size_t n = in.size();
    auto at = [&](long long i) -> unsigned char { return i < 0 ? ' ' : in[i]; };
    std::vector<Item> best(n, Item{1, 0});
    for (size_t i = 0; i < n; ++i) {
        const unsigned limit = static_cast<unsigned>(std::min<size_t>(18, n - i));
        if (limit < 3)
            continue;
        for (unsigned d = 1; d <= 4096; ++d) {
            const long long from = static_cast<long long>(i) - d;
            unsigned len = 0;
            while (len < limit && at(from + len) == in[i + len])
                ++len;
            if (len >= 3 && len > best[i].length) {
                best[i] = {len, d};
                if (len == limit)
                    break;
            }
        }
    }
    return best;
}

std::vector<Item> optimal_parse(const std::vector<Item>& longest) {
    const size_t n = longest.size();
    std::vector<unsigned long long> cost(n + 1, ~0ull);
    std::vector<Item> via(n + 1);
    cost[0] = 0;
    for (size_t i = 0; i < n; ++i) {
        if (cost[i] + 9 < cost[i + 1]) {
            cost[i + 1] = cost[i] + 9;
            via[i + 1] = {1, 0};
        }
        for (unsigned len = 3; len <= longest[i].length; ++len) {
            if (cost[i] + 17 < cost[i + len]) {
                cost[i + len] = cost[i] + 17;
                via[i + len] = {len, longest[i].distance};
            }
        }
    }
    std::vector<Item> items;
    for (size_t i = n; i > 0; i -= via[i].length)
        items.insert(items.begin(), via[i]);
    return items;
}

std::vector<Item> lazy_parse(const std::vector<Item>& longest) {
    std::vector<Item> items;
    for (size_t i = 0; i < longest.size();) {
        Item here = longest[i];
        if (here.length >= 3 && i + 1 < longest.size() && longest[i + 1].length > here.length)
            here = {1, 0};
        items.push_back(here.length >= 3 ? here : Item{1, 0});
        i += items.back().length;
    }
    return items;
}

Bytes encode(const Bytes& in, const std::vector<Item>& items) {
    Bytes out;
    size_t flag = 0, pos = 0;
    for (size_t k = 0; k < items.size(); ++k) {
        if (k % 8 == 0) {
            flag = out.size();
            out.push_back(0);
        }
        if (items[k].length == 1) {
            out[flag] |= static_cast<unsigned char>(1u << (k % 8));
            out.push_back(in[pos]);
        } else {
            const unsigned ring = (4078u + static_cast<unsigned>(pos) - items[k].distance) % 4096u;
            out.push_back(static_cast<unsigned char>(ring & 0xFF));
            out.push_back(static_cast<unsigned char>(((ring >> 8) << 4) | (items[k].length - 3)));
        }
        pos += items[k].length;
    }
    return out;
}

bool decodes_to(const Bytes& stream, const Bytes& in) {
    Bytes out(in.size());
    return unlzss(out.data(), static_cast<uint32_t>(out.size()), stream.data(),
                  static_cast<uint32_t>(stream.size())) == in.size() &&
           out == in;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1u << 20;
    const std::string text = real_text(size);
    const Bytes in(text.begin(), text.end());
    std::printf("input: %zu bytes of real text\n", in.size());

    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<Item> longest = brute_force_matches(in);
    const double brute_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Bytes optimal = encode(in, optimal_parse(longest));
    const Bytes lazy = encode(in, lazy_parse(longest));
    if (!decodes_to(optimal, in) || !decodes_to(lazy, in)) {
        std::printf("an independent stream does not decode to its input\n");
        return 1;
    }
    std::printf("%-32s %10zu bytes  (%.1f s for the matches)\n", "independent optimal",
                optimal.size(), brute_s);
    std::printf("%-32s %10zu bytes\n", "independent lazy", lazy.size());

    bool ok = true;
    for (int level = kLzssMinLevel; level <= kLzssMaxLevel; ++level) {
        Bytes stream(lzss_compress_bound(in.size()));
        const auto s0 = std::chrono::steady_clock::now();
        stream.resize(lzss_compress(stream.data(), stream.size(), in.data(), in.size(), level));
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        const double over = 100.0 * (static_cast<double>(stream.size()) / optimal.size() - 1.0);
        char name[64];
        std::snprintf(name, sizeof name, "lzss_compress level %d%s", level,
                      level == kLzssDefaultLevel ? " (default)" : "");
        std::printf("%-32s %10zu bytes  %+.3f%% of optimal  %7.1f MB/s\n", name, stream.size(),
                    over, in.size() / secs / 1e6);
        if (level == kLzssDefaultLevel) {
            const bool near = over <= 0.5;
            const bool beats_lazy = stream.size() < lazy.size();
            std::printf("  default within 0.5%% of optimal: %s; smaller than lazy: %s\n",
                        near ? "yes" : "NO", beats_lazy ? "yes" : "NO");
            ok = ok && near && beats_lazy;
        }
    }
    return ok ? 0 : 1;
}
