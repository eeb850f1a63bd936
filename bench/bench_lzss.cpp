// Decoder and encoder speed, in bytes of decoded data per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_data.h"
#include "quarnix/lzss.h"
#include "reference_lzss.h"

using namespace quarnix;

namespace {

// One benchmark input in both forms: the plain bytes, and the same bytes compressed at the default
// level. The decoders read `stream`, and the length of `data` gives them their output size.
struct Sample {
    std::string data;
    std::vector<unsigned char> stream;
};

// Builds each kind on first use and keeps it for the rest of the run, so gathering and compressing
// happen once and outside the timed loops. The returned reference stays valid as other kinds are
// added, because std::map does not move its elements.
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
    // The buffer starts at the bound for this input and is then cut to the length that the encoder
    // returns, so that the stream's size is its true end for the decoders.
    s.stream.resize(lzss_compress_bound(s.data.size()));
    s.stream.resize(lzss_compress(s.stream.data(), s.stream.size(),
                                  reinterpret_cast<const unsigned char*>(s.data.data()),
                                  s.data.size(), kLzssDefaultLevel));
    return samples.emplace(kind, std::move(s)).first->second;
}

const char* kind_name(int kind) {
    return kind == 0 ? "text" : kind == 1 ? "binaries" : "incompressible";
}

// The decoder is a template argument, so each registration below times its own instantiation.
// Speed is counted in decoded bytes, not stream bytes, which keeps kinds that compress differently
// comparable.
template <uint32_t (*Decode)(unsigned char*, uint32_t, const unsigned char*, uint32_t)>
void BM_decode(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    std::vector<unsigned char> out(s.data.size());
    for (auto _ : state) {
        uint32_t n = Decode(out.data(), static_cast<uint32_t>(out.size()), s.stream.data(),
                            static_cast<uint32_t>(s.stream.size()));
        // Without these two calls the compiler could treat the result and the output buffer as
        // unused and drop work from the timed loop.
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
}

using Decoder = uint32_t (*)(unsigned char*, uint32_t, const unsigned char*, uint32_t);

// Two decoders in turn on the same stream, so that the ratio of their times is
// taken under the same conditions. Returns the first's seconds over the
// second's.
double first_over_second(benchmark::State& state, Decoder first, Decoder second) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    std::vector<unsigned char> out(s.data.size());
    const uint32_t out_size = static_cast<uint32_t>(out.size());
    const uint32_t in_size = static_cast<uint32_t>(s.stream.size());
    double first_s = 0, second_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(first(out.data(), out_size, s.stream.data(), in_size));
        benchmark::ClobberMemory();
        // One clock reading both ends the first decoder's time and starts the second's. The
        // barriers before it keep the first decoder's writes from being moved past the reading.
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(second(out.data(), out_size, s.stream.data(), in_size));
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        first_s += std::chrono::duration<double>(t1 - t0).count();
        second_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    return first_s / second_s;
}

// The helper returns unlzss's time over the reference's, so the reciprocal is how many times
// faster unlzss is: 2 s against 6 s gives 1 / (2 / 6) = 3.
void BM_speedup(benchmark::State& state) {
    state.counters["speedup"] = 1.0 / first_over_second(state, unlzss, reference_unlzss);
}

// The windowed decoder as the entry output runs it: 256 KiB input chunks and
// a 1 MiB window. Each full window goes to the file in the program; here it is
// dropped, so that the decoder alone is measured, as unlzss is.
uint32_t windowed(unsigned char*, uint32_t dst_size, const unsigned char* src, uint32_t src_size) {
    constexpr size_t kChunk = 256 << 10;
    constexpr size_t kWindow = kLzssHistory + (1 << 20);
    static std::vector<unsigned char> window(kWindow);
    // The window is static and still holds the last call's output, so the history before the first
    // decoded byte must be set to spaces again. Decoding then starts right after it, at `pos`.
    std::memset(window.data(), ' ', kLzssHistory);
    size_t pos = kLzssHistory;
    LzssDecoder decoder;
    lzss_decoder_init(&decoder, dst_size);
    // Ends when the promised size has been decoded or the input runs out, so a short stream leaves
    // `remaining` above zero but cannot loop for ever. The last chunk is whatever is left below
    // 256 KiB.
    for (uint32_t consumed = 0; decoder.remaining > 0 && consumed < src_size;) {
        const uint32_t size = src_size - consumed < kChunk ? src_size - consumed : kChunk;
        const unsigned char* in = src + consumed;
        const unsigned char* in_end = in + size;
        consumed += size;
        // The decoder moves `in` and `pos` itself and may return with input left over when the
        // window is nearly full, so one chunk can take several calls.
        while (in < in_end && decoder.remaining > 0) {
            lzss_decode_window(&decoder, window.data(), kWindow, &pos, &in, in_end);
            // One reference can produce up to 18 bytes. With less room than that the window is
            // slid, and `pos` takes the new write position, before decoding goes on.
            if (kWindow - pos < 18)
                pos = lzss_slide_window(window.data(), pos);
        }
    }
    benchmark::DoNotOptimize(window.data());
    return static_cast<uint32_t>(decoder.produced);
}

// The windowed decoder's speed as a share of the one-shot decoder's.
void BM_windowed_share(benchmark::State& state) {
    // Time of unlzss over time of the windowed decoder, as a percentage: 8 ms against 10 ms gives
    // 80, meaning the windowed one runs at 80% of the speed.
    state.counters["windowed_pct"] = 100.0 * first_over_second(state, unlzss, windowed);
}

// Here the range argument is the compression level, not the kind of sample. `n` keeps the last
// iteration's size for the ratio, where smaller is better: 1 MiB from 4 MiB reports 25.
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

// The arguments 0 to 2 select text, binaries and incompressible data, as in `kind_name`.
BENCHMARK(BM_decode<unlzss>)->Name("unlzss")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode<reference_unlzss>)
    ->Name("reference_unlzss")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_speedup)->Name("unlzss_vs_reference")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode<windowed>)->Name("windowed")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_windowed_share)
    ->Name("windowed_vs_unlzss")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compress)->Name("lzss_compress")->DenseRange(1, 9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
