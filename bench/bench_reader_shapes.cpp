// The message reader on message shapes that used to cost time or memory out
// of proportion to the message: a Subject of many encoded words, a header of
// many continuation lines, a BinHex run-length bomb, many tiny parts and a
// text part of empty lines. Each benchmark takes the message size as its
// argument (KB, or a count where the name says so), generates the message
// into the temporary folder before timing, reads it once per iteration and
// removes it at the end. bench_reader_shapes.py runs every row at two sizes,
// each in a child of its own, and checks time and peak memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "Platform/IdFileUtils.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdText.h"

namespace {

class TGenerated {
public:
    explicit TGenerated(const std::function<void(std::ofstream&)>& AWrite) {
        Path = Id::TempFolder() + "tarvix-shapes-" + std::to_string(::getpid()) + ".eml";
        {
            std::ofstream f(Path, std::ios::binary);
            AWrite(f);
        }
        std::ifstream in(Path, std::ios::binary | std::ios::ate);
        Size = int64_t(in.tellg());
    }
    ~TGenerated() { std::remove(Path.c_str()); }
    std::string Path;
    int64_t Size = 0;
};

const char kMime[] =
    "From: sender@example.com\r\nTo: archive@example.com\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\r\n";

void Read(benchmark::State& AState, const TGenerated& AMsg, const std::function<bool(TIdMessage&)>& ACheck) {
    for (auto _ : AState) {
        TIdMessage msg;
        msg.ReadFromFile(AMsg.Path);
        if (!ACheck(msg)) AState.SkipWithError("message not read as generated");
        AState.PauseTiming();
        msg.Reset();  // deleting temporary files is not part of the read
        AState.ResumeTiming();
    }
    AState.SetBytesProcessed(AState.iterations() * AMsg.Size);
    AState.counters["message_MB"] = double(AMsg.Size) / (1 << 20);
}

// A Subject of ISO-8859-1 Q words, one per continuation line (a header line
// longer than 16384 characters is refused), about state.range(0) KB.
void BM_SubjectOfEncodedWords(benchmark::State& state) {
    const std::size_t bytes = std::size_t(state.range(0)) << 10;
    std::size_t words = 0;
    TGenerated msg([&](std::ofstream& f) {
        f << "From: sender@example.com\r\nTo: archive@example.com\r\nSubject:";
        for (std::size_t written = 0; written < bytes; ++words) {
            std::string w = " =?ISO-8859-1?Q?caf=E9_au_lait_" + std::to_string(words) + "?=\r\n";
            f << w;
            written += w.size();
        }
        f << "\r\nbody\r\n";
    });
    Read(state, msg, [&](TIdMessage& m) { return m.Subject.size() > words * 10; });
}
BENCHMARK(BM_SubjectOfEncodedWords)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

// A References header of state.range(0) thousand continuation lines.
void BM_ContinuationLines(benchmark::State& state) {
    const int64_t lines = state.range(0) * 1000;
    TGenerated msg([&](std::ofstream& f) {
        f << "From: sender@example.com\r\nTo: archive@example.com\r\nSubject: many lines\r\nReferences:";
        for (int64_t i = 0; i < lines; ++i) f << " <" << i << "@x>\r\n";
        f << "\r\nbody\r\n";
    });
    Read(state, msg, [&](TIdMessage& m) { return m.References.size() > std::size_t(lines) * 4; });
}
BENCHMARK(BM_ContinuationLines)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(1);

// A BinHex part of about state.range(0) KB of text whose every 3 bytes are
// a run of 255: the data fork is 85 times the text, and the header says so.
void BM_BinHexRunLengthBomb(benchmark::State& state) {
    const std::size_t bytes = std::size_t(state.range(0)) << 10;
    const std::size_t runs = bytes / 4;  // 3 bytes a run, 4 characters
    const std::string name = "bomb.bin";
    std::string packed;
    packed += static_cast<char>(name.size());
    packed += name + '\0' + "BINAXXXX" + std::string(2, '\0');
    const uint64_t fork = uint64_t(runs) * 255;
    for (uint32_t v : {uint32_t(fork), 0u})
        for (int s = 24; s >= 0; s -= 8) packed += static_cast<char>((v >> s) & 0xFF);
    packed += "\x12\x34";
    const std::size_t headerSize = packed.size();
    static const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    const std::size_t total = headerSize + runs * 3;
    auto byteAt = [&](std::size_t k) -> unsigned char {
        if (k < headerSize) return static_cast<unsigned char>(packed[k]);
        if (k >= total) return 0;  // padding to a whole group, past the fork
        const std::size_t run = (k - headerSize) / 3;
        const unsigned char bytes[3] = {static_cast<unsigned char>('a' + run % 26), 0x90, 0xFF};
        return bytes[(k - headerSize) % 3];
    };
    TGenerated msg([&](std::ofstream& f) {
        f << kMime << "\r\n--B\r\nContent-Type: application/mac-binhex40; name=\"bomb.hqx\"\r\n\r\n"
          << "(This file must be converted with BinHex 4.0)\r\n:";
        std::string line;
        for (std::size_t k = 0; k < total; k += 3) {
            const uint32_t v = uint32_t(byteAt(k)) << 16 | uint32_t(byteAt(k + 1)) << 8 | byteAt(k + 2);
            for (int s = 18; s >= 0; s -= 6) line += kAlphabet[(v >> s) & 63];
            if (line.size() == 64) {
                f << line << "\r\n";
                line.clear();
            }
        }
        f << line << ":\r\n--B--\r\n";
    });
    Read(state, msg, [&](TIdMessage& m) {
        auto* a = m.Parts().Count() == 1 ? dynamic_cast<TIdAttachmentFile*>(&m.Parts()[0]) : nullptr;
        return a && std::ifstream(a->ContentPath, std::ios::binary | std::ios::ate).tellg() == int64_t(fork);
    });
    state.counters["fork_MB"] = double(fork) / (1 << 20);
}
BENCHMARK(BM_BinHexRunLengthBomb)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(1);

// state.range(0) tiny base64 attachments of 3 bytes each.
void BM_TinyParts(benchmark::State& state) {
    const int64_t parts = state.range(0);
    TGenerated msg([&](std::ofstream& f) {
        f << kMime << "\r\n";
        for (int64_t i = 0; i < parts; ++i)
            f << "--B\r\nContent-Type: application/octet-stream; name=\"f" << i
              << ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n";
        f << "--B--\r\n";
    });
    Read(state, msg, [&](TIdMessage& m) { return m.Parts().Count() == parts; });
}
BENCHMARK(BM_TinyParts)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A text part of state.range(0) KB of empty lines.
void BM_TextPartOfEmptyLines(benchmark::State& state) {
    const std::size_t lines = (std::size_t(state.range(0)) << 10) / 2;
    TGenerated msg([&](std::ofstream& f) {
        f << kMime << "\r\n--B\r\nContent-Type: text/plain\r\n\r\n";
        std::string crlf;
        for (int i = 0; i < 1024; ++i) crlf += "\r\n";
        for (std::size_t i = 0; i < lines; i += 1024) f << crlf;
        f << "x\r\n--B--\r\n";
    });
    Read(state, msg, [&](TIdMessage& m) {
        auto* t = m.Parts().Count() == 1 ? dynamic_cast<TIdText*>(&m.Parts()[0]) : nullptr;
        return t && t->Body.Count() > int(lines);
    });
}
BENCHMARK(BM_TextPartOfEmptyLines)->Arg(5120)->Arg(10240)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
