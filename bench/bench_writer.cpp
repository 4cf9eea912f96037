// The whole writer on one message with a 100 MB attachment file, in each
// transfer encoding, onto a connection that discards what it is sent.
// Throughput is counted in attachment bytes; "rss_growth_MB" is how far the
// resident peak rose above the resident size before the write (the peak is
// reset first), which must stay within 32 MB for every encoding.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdIOHandlerStream.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdMessageClient.h"
#include "bench/BenchSupport.h"

namespace {

constexpr std::size_t kSize = 100u << 20;

// A file of random bytes, made once per run and removed at exit.
const std::string& ContentFile() {
    static const struct TFile {
        TFile() {
            const char* tmp = getenv("TMPDIR");
            Path =
                std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvix-bench-writer-" + std::to_string(getpid());
            std::ofstream out(Path, std::ios::binary);
            std::mt19937_64 gen(7);
            std::string block(1 << 20, '\0');
            for (std::size_t done = 0; done < kSize; done += block.size()) {
                for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
                    const uint64_t v = gen();
                    std::memcpy(block.data() + i, &v, 8);
                }
                out.write(block.data(), std::streamsize(block.size()));
            }
        }
        ~TFile() { std::remove(Path.c_str()); }
        std::string Path;
    } file;
    return file.Path;
}

void BM_WriteAttachment(benchmark::State& AState, const char* ATransfer, TIdMessageEncoding AEncoding) {
    const std::string& path = ContentFile();
    bench::TNullStream sink;
    TIdIOHandlerStream handler(nullptr, &sink);
    handler.Open();
    TIdMessageClient client;
    client.SetIOHandler(&handler);
    double growthMB = 0;
    for (auto _ : AState) {
        TIdMessage msg;
        msg.SetEncoding(AEncoding);
        msg.From().SetAddress("scanner@office.example");
        msg.Recipients.Add().SetAddress("boss@example.com");
        msg.Subject = "Scan";
        msg.Body.Add("One file.");
        TIdAttachmentFile& part = msg.Parts().Add<TIdAttachmentFile>(path);
        part.ContentTransfer = ATransfer;
        const long before = bench::StatusKB("VmRSS:");
        bench::ResetPeak();
        client.WriteMessage(msg);
        const long peak = bench::StatusKB("VmHWM:");
        growthMB = std::max(growthMB, double(peak - before) / 1024.0);
    }
    client.SetIOHandler(static_cast<TIdIOHandler*>(nullptr));
    AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(kSize));
    AState.counters["rss_growth_MB"] = growthMB;
}

BENCHMARK_CAPTURE(BM_WriteAttachment, base64, "base64", meMIME)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteAttachment, quoted_printable, "quoted-printable", meMIME)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteAttachment, binhex40, "binhex40", meMIME)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteAttachment, unencoded_8bit, "8bit", meMIME)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteAttachment, uue, "UUE", mePlainText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteAttachment, xxe, "XXE", mePlainText)->Unit(benchmark::kMillisecond);

}  // namespace
