// Reading speed of the message reader on a stored message with one large
// base64 attachment (decoded straight into its temporary file), counted in
// bytes of message text read. Peak memory is measured from outside:
//   /usr/bin/time -v build/bench/bench_reader
// The message is generated once into the temporary folder and removed at exit;
// with TARVIX_BENCH_MESSAGE=<path> it is written there and kept, so that
// bench_reader_vs_ripmime.sh can feed the same message to ripmime.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "Platform/IdFileUtils.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdMessage.h"

namespace {

// Decoded size of the attachment; TARVIX_BENCH_MB overrides it.
std::size_t AttachmentBytes() {
    const char* mb = std::getenv("TARVIX_BENCH_MB");
    return std::size_t(mb ? std::atoi(mb) : 100) << 20;
}

class TGeneratedMessage {
public:
    TGeneratedMessage() {
        if (const char* keep = std::getenv("TARVIX_BENCH_MESSAGE"); keep && *keep) {
            Path = keep;
            Keep = true;
        } else {
            Path = Id::TempFolder() + "tarvix-bench-" + std::to_string(::getpid()) + ".eml";
        }
        std::ofstream f(Path, std::ios::binary);
        f << "From: Scanner <scanner@office.example>\r\n"
             "To: archive@office.example\r\n"
             "Subject: large scan\r\n"
             "MIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=\"----=_bench\"\r\n"
             "\r\n"
             "This is a multi-part message in MIME format.\r\n"
             "\r\n"
             "------=_bench\r\n"
             "Content-Type: text/plain; charset=us-ascii\r\n"
             "\r\n"
             "Scanned document attached.\r\n"
             "\r\n"
             "------=_bench\r\n"
             "Content-Type: application/pdf; name=\"scan.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"scan.pdf\"\r\n"
             "\r\n";
        static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::mt19937 gen(7);
        std::string line;
        const std::size_t total = AttachmentBytes();
        for (std::size_t done = 0; done < total; done += 57) {
            line.clear();
            std::size_t n = std::min<std::size_t>(57, total - done);
            unsigned char in[57];
            for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(gen());
            for (std::size_t i = 0; i < n; i += 3) {
                uint32_t v = uint32_t(in[i]) << 16;
                if (i + 1 < n) v |= uint32_t(in[i + 1]) << 8;
                if (i + 2 < n) v |= in[i + 2];
                line += kTable[(v >> 18) & 63];
                line += kTable[(v >> 12) & 63];
                line += i + 1 < n ? kTable[(v >> 6) & 63] : '=';
                line += i + 2 < n ? kTable[v & 63] : '=';
            }
            line += "\r\n";
            f << line;
        }
        f << "\r\n------=_bench--\r\n";
        f.close();
        std::ifstream in(Path, std::ios::binary | std::ios::ate);
        Size = int64_t(in.tellg());
    }
    ~TGeneratedMessage() {
        if (!Keep) std::remove(Path.c_str());
    }
    std::string Path;
    bool Keep = false;
    int64_t Size = 0;
};

const TGeneratedMessage& Message() {
    static TGeneratedMessage m;
    return m;
}

// Arg 0: temporary files in the system's temporary folder (disk); arg 1: in
// /dev/shm (memory-backed), which leaves the reader's own work.
void BM_ReadMessageWithLargeBase64Attachment(benchmark::State& state) {
    const TGeneratedMessage& gen = Message();
    const std::string tempDir = state.range(0) ? "/dev/shm" : "";
    if (!tempDir.empty() && !Id::DirectoryExists(tempDir)) {
        state.SkipWithError("/dev/shm is not available");
        return;
    }
    for (auto _ : state) {
        TIdMessage msg;
        msg.SetAttachmentTempDirectory(tempDir);
        msg.ReadFromFile(gen.Path);
        if (msg.Parts().Count() != 2) state.SkipWithError("message not read as two parts");
        benchmark::DoNotOptimize(msg.Parts().Count());
        state.PauseTiming();
        msg.Reset();  // deleting the temporary file is not part of the read
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * gen.Size);
    state.counters["message_MB"] = double(gen.Size) / (1 << 20);
}
BENCHMARK(BM_ReadMessageWithLargeBase64Attachment)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
