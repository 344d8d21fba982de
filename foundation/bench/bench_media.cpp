// Media hot paths: the G.711 coders, WAVE to u-law conversion, and MD5.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MDString.h"
#include "TarnUtils.h"

namespace {

constexpr int kSamples = 65536;

// Every 16-bit sample once per pass: samples per second.
template <unsigned char (*Encode)(int)>
void BM_Encode(benchmark::State& state) {
    std::vector<unsigned char> out(kSamples);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) out[i] = Encode(i - 32768);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_Encode<&TarnUtils::linear2ulaw>)->Name("BM_Linear2Ulaw");
BENCHMARK(BM_Encode<&TarnUtils::linear2alaw>)->Name("BM_Linear2Alaw");

template <int (*Decode)(unsigned char)>
void BM_Decode(benchmark::State& state) {
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) out[i] = static_cast<int16_t>(Decode(static_cast<unsigned char>(i)));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_Decode<&TarnUtils::ulaw2linear>)->Name("BM_Ulaw2Linear");
BENCHMARK(BM_Decode<&TarnUtils::alaw2linear>)->Name("BM_Alaw2Linear");

// One second of 16-bit mono PCM in a WAVE buffer, converted in place. The
// conversion leaves the headers as they were, so every pass converts the
// same 8000 samples again (their values do not change the work).
void BM_WaveToUlaw(benchmark::State& state) {
    const int samples = 8000;
    std::string wave = "RIFF";
    auto le32 = [&wave](uint32_t v) {
        for (int i = 0; i < 4; ++i) wave.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto le16 = [&wave](uint16_t v) {
        for (int i = 0; i < 2; ++i) wave.push_back(static_cast<char>(v >> (8 * i)));
    };
    le32(36 + samples * 2);
    wave += "WAVEfmt ";
    le32(16);
    le16(1);
    le16(1);
    le32(8000);
    le32(16000);
    le16(2);
    le16(16);
    wave += "data";
    le32(samples * 2);
    for (int i = 0; i < samples; ++i) le16(static_cast<uint16_t>((i * 977) % 65536));
    std::vector<char> buffer(wave.begin(), wave.end());
    for (auto _ : state) {
        int length = static_cast<int>(buffer.size());
        int format = 0;
        benchmark::DoNotOptimize(TarnUtils::WaveToUlaw(buffer.data(), length, format));
    }
    state.SetItemsProcessed(state.iterations() * samples);
}
BENCHMARK(BM_WaveToUlaw);

// MD5 of a text of the given length: bytes per second.
void BM_MDString(benchmark::State& state) {
    const size_t length = static_cast<size_t>(state.range(0));
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    char out[33];
    for (auto _ : state) {
        MDString(text.c_str(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_MDString)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
