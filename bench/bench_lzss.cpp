// Decoder and encoder speed, in bytes of decoded data per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench_data.h"
#include "lzss.h"
#include "reference_lzss.h"

namespace {

struct Sample {
    std::string data;
    std::vector<unsigned char> stream;
};

const Sample& sample(int kind) {
    static std::map<int, Sample> samples;
    auto it = samples.find(kind);
    if (it != samples.end())
        return it->second;
    Sample s;
    constexpr size_t kSize = 16 << 20;
    s.data = kind == 0   ? real_text(kSize)
             : kind == 1 ? real_binaries(kSize)
                         : incompressible(kSize);
    s.stream.resize(lzss_compress_bound(s.data.size()));
    s.stream.resize(lzss_compress(s.stream.data(), s.stream.size(),
                                  reinterpret_cast<const unsigned char*>(s.data.data()),
                                  s.data.size(), kLzssDefaultLevel));
    return samples.emplace(kind, std::move(s)).first->second;
}

const char* kind_name(int kind) {
    return kind == 0 ? "text" : kind == 1 ? "binaries" : "incompressible";
}

template <uint32_t (*Decode)(unsigned char*, uint32_t, const unsigned char*, uint32_t)>
void BM_decode(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    std::vector<unsigned char> out(s.data.size());
    for (auto _ : state) {
        uint32_t n = Decode(out.data(), static_cast<uint32_t>(out.size()), s.stream.data(),
                            static_cast<uint32_t>(s.stream.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
}

// Both decoders in turn on the same stream, so that the ratio of their times
// is taken under the same conditions.
void BM_speedup(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    std::vector<unsigned char> out(s.data.size());
    const uint32_t out_size = static_cast<uint32_t>(out.size());
    const uint32_t in_size = static_cast<uint32_t>(s.stream.size());
    double fast = 0, reference = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(unlzss(out.data(), out_size, s.stream.data(), in_size));
        benchmark::ClobberMemory();
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(reference_unlzss(out.data(), out_size, s.stream.data(), in_size));
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        fast += std::chrono::duration<double>(t1 - t0).count();
        reference += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["speedup"] = reference / fast;
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
}

void BM_compress(benchmark::State& state) {
    const std::string text = real_text(4 << 20);
    const int level = static_cast<int>(state.range(0));
    std::vector<unsigned char> out(lzss_compress_bound(text.size()));
    uint64_t n = 0;
    for (auto _ : state) {
        n = lzss_compress(out.data(), out.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size(), level);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["ratio_pct"] = 100.0 * static_cast<double>(n) / static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_decode<unlzss>)->Name("unlzss")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode<reference_unlzss>)
    ->Name("reference_unlzss")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_speedup)->Name("unlzss_vs_reference")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compress)->Name("lzss_compress")->DenseRange(1, 9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
