// Writing speed of the message encoders as the writer drives them: the whole
// content of one part from a memory stream into a destination that discards
// it. Throughput is counted in input bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "Platform/IdStream.h"
#include "Protocols/IdCoderBinHex4.h"
#include "Protocols/IdMessageCoderMIME.h"
#include "Protocols/IdMessageCoderQuotedPrintable.h"
#include "Protocols/IdMessageCoderUUE.h"
#include "bench/BenchSupport.h"

namespace {

// 32 << 20 = 33554432 input bytes, a multiple of 8.
constexpr std::size_t kContent = 32 << 20;

const std::string& RandomContent() {
    // Built on the first call and kept for the process. Each generator output fills 8 bytes in
    // native byte order, and since the size is a multiple of 8 every byte is written.
    static const std::string data = [] {
        std::mt19937_64 gen(42);
        std::string r(kContent, '\0');
        for (std::size_t i = 0; i + 8 <= r.size(); i += 8) {
            const uint64_t v = gen();
            std::memcpy(r.data() + i, &v, 8);
        }
        return r;
    }();
    return data;
}

// A mail body: words, some accented letters and "=", lines of 40 to 100
// characters ending in CR LF.
const std::string& TextContent() {
    static const std::string data = [] {
        const char* words[] = {"Guten",
                               "Tag",
                               "caf\xE9",
                               "Gr\xFC\xDF"
                               "e",
                               "invoice",
                               "=",
                               "attached",
                               "the"};
        std::mt19937 gen(1);
        std::string r;
        std::size_t line = 0;
        while (r.size() < kContent) {
            const char* w = words[gen() % std::size(words)];
            r += w;
            line += std::strlen(w);
            // The break threshold is drawn afresh for each word, between 40 and 99 characters, and
            // a word is never split. Generation stops once the text reaches kContent, so it can
            // run a word past 32 MiB and end without CR LF.
            if (line > 40 + gen() % 60) {
                r += "\r\n";
                line = 0;
            } else {
                r += ' ';
                ++line;
            }
        }
        return r;
    }();
    return data;
}

// A text without any line end, as a body sent whole as one line.
const std::string& OneLineContent() {
    static const std::string data(kContent, 'a');
    return data;
}

template <class TEncoder>
void WriteAll(benchmark::State& state, const std::string& AData) {
    // The source wraps the content once. It is rewound on every iteration, while a fresh encoder
    // each time keeps no state between runs.
    TMemoryStream source(AData);
    bench::TNullStream dest;
    for (auto _ : state) {
        source.SetPosition(0);
        TEncoder enc;
        enc.Filename = "file.bin";
        enc.WriteEncoded(source, dest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(AData.size()));
    // dest counts across all iterations, so the ratio divides by them. For example, 3 iterations
    // writing 120 MiB from 32 MiB of input give 120 / 3 / 32 = 1.25.
    state.counters["out/in"] = double(dest.Written) / double(state.iterations()) / double(AData.size());
}

void BM_Base64Binary(benchmark::State& state) {
    WriteAll<TIdMessageEncoderMIME>(state, RandomContent());
}
BENCHMARK(BM_Base64Binary)->Unit(benchmark::kMillisecond);

void BM_UUEBinary(benchmark::State& state) {
    WriteAll<TIdMessageEncoderUUE>(state, RandomContent());
}
BENCHMARK(BM_UUEBinary)->Unit(benchmark::kMillisecond);

void BM_XXEBinary(benchmark::State& state) {
    WriteAll<TIdMessageEncoderXXE>(state, RandomContent());
}
BENCHMARK(BM_XXEBinary)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableText(benchmark::State& state) {
    WriteAll<TIdMessageEncoderQuotedPrintable>(state, TextContent());
}
BENCHMARK(BM_QuotedPrintableText)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableOneLine(benchmark::State& state) {
    WriteAll<TIdMessageEncoderQuotedPrintable>(state, OneLineContent());
}
BENCHMARK(BM_QuotedPrintableOneLine)->Unit(benchmark::kMillisecond);

// Binary content (a PDF sent as quoted-printable): mostly escapes.
void BM_QuotedPrintableBinary(benchmark::State& state) {
    WriteAll<TIdMessageEncoderQuotedPrintable>(state, RandomContent());
}
BENCHMARK(BM_QuotedPrintableBinary)->Unit(benchmark::kMillisecond);

// BinHex is driven through a free function instead of an encoder object, with the same rewinding
// and ratio.
void BM_BinHexBinary(benchmark::State& state) {
    const std::string& data = RandomContent();
    TMemoryStream source(data);
    bench::TNullStream dest;
    for (auto _ : state) {
        source.SetPosition(0);
        EncodeBinHexFile("file.bin", source, dest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.counters["out/in"] = double(dest.Written) / double(state.iterations()) / double(data.size());
}
BENCHMARK(BM_BinHexBinary)->Unit(benchmark::kMillisecond);

}  // namespace
