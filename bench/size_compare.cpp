// Compressed sizes of lzss_compress beside two encoders written here from the
// stream format alone: an optimal parse over brute-force matches, and a lazy
// matcher over the same matches. Their streams are decoded by unlzss to prove
// them valid.
//   size_compare [BYTES | FILE]    (default 1 MiB of this machine's headers)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "quarnix/lzss.h"

using namespace quarnix;

namespace {

using Bytes = std::vector<unsigned char>;

// One step of a parse. `length` is also the number of input bytes the step covers, so the lengths
// of a whole parse add up to the input's size.
struct Item {
    unsigned length;    // 1: a literal
    unsigned distance;  // 1..4096 for a reference
};

// The longest match at `i` found by trying all 4096 distances, against the
// input preceded by the ring's 4096 spaces.
Item brute_force_match(const Bytes& in, size_t i) {
    const size_t n = in.size();
    // Positions before the input read as spaces. A source may also run into the bytes being
    // matched, as when distance 1 repeats one byte; the index stays below `i + len`, so it never
    // passes the end of the input.
    auto at = [&](long long k) -> unsigned char { return k < 0 ? ' ' : in[k]; };
    Item best{1, 0};
    // A reference covers 3 to 18 bytes and may not pass the end of the input, so the last two
    // positions can only be literals.
    const unsigned limit = static_cast<unsigned>(std::min<size_t>(18, n - i));
    if (limit < 3)
        return best;
    for (unsigned d = 1; d <= 4096; ++d) {
        const long long from = static_cast<long long>(i) - d;
        unsigned len = 0;
        while (len < limit && at(from + len) == in[i + len])
            ++len;
        // Only a strictly longer match replaces the best, so the nearest distance wins a tie.
        // Nothing can beat `limit`, hence the early stop.
        if (len >= 3 && len > best.length) {
            best = {len, d};
            if (len == limit)
                break;
        }
    }
    return best;
}

// Every position's longest match, the positions shared out among the
// processors.
std::vector<Item> brute_force_matches(const Bytes& in) {
    std::vector<Item> best(in.size());
    // hardware_concurrency may return 0 when the count is unknown, and at least one thread is
    // needed.
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Thread `t` takes positions t, t + threads, t + 2 * threads and so on. No two threads
            // write the same element, so no lock is needed, and slow stretches of input are spread
            // over all of them.
            for (size_t i = t; i < in.size(); i += threads)
                best[i] = brute_force_match(in, i);
        });
    for (std::thread& t : pool)
        t.join();
    return best;
}

// Finds the cheapest path through the input, in bits: a literal costs 9 (flag and byte), a
// reference 17 (flag and two bytes). Three literals cost 27, so even the shortest reference beats
// them. Steps only go forward, so `cost[i]` is final when the loop reaches `i`.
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
        // Any shorter prefix of the longest match is valid at the same distance and costs the
        // same, so trying only these lengths loses nothing.
        for (unsigned len = 3; len <= longest[i].length; ++len) {
            if (cost[i] + 17 < cost[i + len]) {
                cost[i + len] = cost[i] + 17;
                via[i + len] = {len, longest[i].distance};
            }
        }
    }
    std::vector<Item> items;
    // `via[i]` is the step that ends at `i`, so the path is read from the end back and then
    // reversed.
    for (size_t i = n; i > 0; i -= via[i].length)
        items.push_back(via[i]);
    std::reverse(items.begin(), items.end());
    return items;
}

// Takes the longest match unless the next position has a longer one. With 4 bytes here and 6 at
// the next position, it emits a literal and decides afresh from there.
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
        // Each group of up to eight items follows a flag byte, filled in from the lowest bit as
        // they are added. Its index is kept rather than a pointer, since push_back may move the
        // buffer.
        if (k % 8 == 0) {
            flag = out.size();
            out.push_back(0);
        }
        if (items[k].length == 1) {
            out[flag] |= static_cast<unsigned char>(1u << (k % 8));
            out.push_back(in[pos]);
        } else {
            // References hold a ring position, not a distance, and output starts at 4078 in the
            // ring. At pos 100 with distance 200 this gives 3978, or 0xF8A; with length 5 the
            // bytes are 0x8A and 0xF2. Unsigned wrap-around below zero is harmless because 4096
            // divides 2^32.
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
    // A number is a size of this machine's headers; anything else a file.
    const char* arg = argc > 1 ? argv[1] : "1048576";
    char* end = nullptr;
    const size_t size = std::strtoull(arg, &end, 10);
    std::string text;
    // Only an argument that is a number to its last character counts as a size; "12ab" is taken as
    // a file name.
    if (*end == '\0') {
        text = real_text(size);
    } else {
        std::ifstream file(arg, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        text = content.str();
    }
    const Bytes in(text.begin(), text.end());
    std::printf("input: %zu bytes of %s\n", in.size(), *end == '\0' ? "real text" : arg);

    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<Item> longest = brute_force_matches(in);
    const double brute_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Bytes optimal = encode(in, optimal_parse(longest));
    const Bytes lazy = encode(in, lazy_parse(longest));
    // The sizes below mean something only if both streams are valid, so a failure here ends the
    // run before any comparison.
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
        // Excess over the optimal size in percent: 1004 bytes against 1000 gives 0.4.
        const double over = 100.0 * (static_cast<double>(stream.size()) / optimal.size() - 1.0);
        char name[64];
        std::snprintf(name, sizeof name, "lzss_compress level %d%s", level,
                      level == kLzssDefaultLevel ? " (default)" : "");
        std::printf("%-32s %10zu bytes  %+.3f%% of optimal  %7.1f MB/s\n", name, stream.size(),
                    over, in.size() / secs / 1e6);
        // Only the default level decides the exit status; the other levels are just printed.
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
