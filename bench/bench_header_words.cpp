// DecodeHeaderWords on Subjects of 128 KB to 2 MB: the time per byte must stay
// flat (Complexity O(N)) whatever the words are like: one charset throughout,
// charsets taking turns (a conversion per word), words that stay as written,
// and starts of words that never close.
#include <benchmark/benchmark.h>

#include <string>

#include "Protocols/IdCoderHeader.h"

namespace {

std::string Repeat(std::string_view AUnit, std::size_t ASize) {
    std::string r;
    r.reserve(ASize + AUnit.size());
    while (r.size() < ASize) r += AUnit;
    return r;
}

void Run(benchmark::State& AState, std::string_view AUnit) {
    const std::string subject = Repeat(AUnit, std::size_t(AState.range(0)));
    std::size_t out = 0;
    for (auto _ : AState) {
        std::string decoded = DecodeHeaderWords(subject);
        out = decoded.size();
        benchmark::DoNotOptimize(decoded);
    }
    AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(subject.size()));
    AState.SetComplexityN(AState.range(0));
    AState.counters["out_bytes"] = double(out);
}

void BM_OneCharset(benchmark::State& AState) {
    Run(AState, "=?utf-8?B?Q2Fmw6kgTWVuw7wgR3LDvMOfZQ==?= ");
}
void BM_CharsetsTakingTurns(benchmark::State& AState) {
    Run(AState, "=?iso-8859-1?q?caf=E9?= =?KOI8-R?B?8NLJ18XU?= =?gb2312?B?xOO6ww==?= ");
}
void BM_UndecodableWords(benchmark::State& AState) {
    Run(AState, "=?utf-8?q?bad=ZZ?= =?x-unknown?q?abc?= ");
}
void BM_UnclosedStarts(benchmark::State& AState) {
    Run(AState, "=?a?q?=?b?q?xyz");
}

#define HEADER_WORDS_SIZES RangeMultiplier(2)->Range(128 << 10, 2 << 20)->Complexity(benchmark::oN)
BENCHMARK(BM_OneCharset)->HEADER_WORDS_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CharsetsTakingTurns)->HEADER_WORDS_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndecodableWords)->HEADER_WORDS_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnclosedStarts)->HEADER_WORDS_SIZES->Unit(benchmark::kMillisecond);

}  // namespace

// Address headers the reader parses (To, Cc of a mass mailing): also linear.
#include "Protocols/IdEMailAddress.h"

namespace {

void BM_AddressList(benchmark::State& AState) {
    const std::string to =
        Repeat("=?utf-8?q?M=C3=BCller?= <m@example.com>, x@y.example, ", std::size_t(AState.range(0)));
    for (auto _ : AState) {
        TIdEMailAddressList list;
        list.ParseHeaderList(to, true);
        benchmark::DoNotOptimize(list.Count());
    }
    AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(to.size()));
    AState.SetComplexityN(AState.range(0));
}
BENCHMARK(BM_AddressList)
    ->RangeMultiplier(2)
    ->Range(32 << 10, 256 << 10)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
