// Decoding speed of the content decoders as the reader drives them: one
// line per call (base64 76 characters, quoted-printable text lines with CR LF),
// and whole texts. Throughput is counted in encoded input bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/IdBufferedStream.h"
#include "Platform/IdStream.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdCoderQuotedPrintable.h"
#include "bench/BenchSupport.h"

namespace {

// The random input is 8 << 20 = 8388608 bytes. Base64 turns it into about 11 million characters;
// the quoted-printable builders stop once their lines reach this many bytes, line ends included.
constexpr std::size_t kContent = 8 << 20;

// The generator is reseeded with 42 on every call, so equal lengths give equal bytes in every run
// and every benchmark. Each byte is the low 8 bits of one generator output.
std::string Random(std::size_t ACount) {
    std::mt19937 gen(42);
    std::string r(ACount, '\0');
    for (char& c : r) c = static_cast<char>(gen() & 0xFF);
    return r;
}

std::vector<std::string> Base64Lines() {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string data = Random(kContent);
    std::string text;
    // Takes three bytes at a time, and a trailing one or two bytes are dropped. 8388608 leaves a
    // remainder of 2, so the text has 2796202 × 4 = 11184808 characters and no '=' padding.
    for (std::size_t i = 0; i + 3 <= data.size(); i += 3) {
        uint32_t v =
            uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
        // The shifts 18, 12, 6 and 0 take the 6-bit groups from high to low. For example, bytes 00
        // 00 01 give v = 1 and the characters "AAAB".
        for (int s = 18; s >= 0; s -= 6) text += abc[(v >> s) & 63];
    }
    std::vector<std::string> lines;
    // The lines carry no line ends. The last substr returns the remainder, so the final line is
    // 11184808 − 147168 × 76 = 40 characters long.
    for (std::size_t i = 0; i < text.size(); i += 76) lines.push_back(text.substr(i, 76));
    return lines;
}

// Mostly plain text with accented letters and soft breaks, like a typical mail body.
std::vector<std::string> QuotedPrintableLines(bool AAllEscaped) {
    const char* hex = "0123456789ABCDEF";
    const std::string words[] = {"Guten",
                                 "Tag",
                                 "caf\xE9",
                                 "Gr\xFC\xDF"
                                 "e",
                                 "invoice",
                                 "=",
                                 "attached",
                                 "na\xEFve"};
    std::mt19937 gen(1);
    std::vector<std::string> lines;
    std::size_t total = 0;
    std::string line;
    while (total < kContent) {
        // Because Random reseeds each time, every escaped word is a prefix of the same byte
        // sequence, 8 to 15 bytes long.
        std::string w = AAllEscaped ? Random(8 + gen() % 8) : words[gen() % std::size(words)];
        for (char c : w) {
            unsigned char u = static_cast<unsigned char>(c);
            // A byte above 126, or '=', becomes '=' and two upper-case hex digits, so 0xE9 gives
            // "=E9". In escaped mode every byte is written this way, tripling its size.
            if (AAllEscaped || u > 126 || c == '=')
                (line += '=') += std::string{hex[u >> 4], hex[u & 15]};
            else
                line += c;
        }
        line += ' ';
        // A line closes once it passes 70 characters, so an escaped word of up to 45 characters
        // can push it well past that. Two lines in three end in a soft break "=\r\n", the rest in
        // a hard "\r\n".
        if (line.size() > 70) {
            line += gen() % 3 ? "=\r\n" : "\r\n";
            total += line.size();
            lines.push_back(std::move(line));
            line.clear();
        }
    }
    return lines;
}

std::size_t TotalSize(const std::vector<std::string>& ALines) {
    std::size_t n = 0;
    for (const auto& l : ALines) n += l.size();
    return n;
}

// The lines are built once per process, outside the timed loop. The decoder is begun once, and
// every iteration feeds it all the lines again into the same counting stream.
void BM_Base64LineByLine(benchmark::State& state) {
    static const auto lines = Base64Lines();
    bench::TNullStream out;
    TIdDecoderMIMELineByLine d;
    d.BeginDecode(out);
    for (auto _ : state)
        for (const auto& l : lines) d.Decode(l);
    // Throughput counts encoded input, e.g. 11184808 bytes of base64 per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TotalSize(lines)));
}
BENCHMARK(BM_Base64LineByLine)->Unit(benchmark::kMillisecond);

void BM_Base64WholeText(benchmark::State& state) {
    static const auto lines = Base64Lines();
    std::string text;
    // The lines are joined without separators, so one Decode call gets the whole text.
    for (const auto& l : lines) text += l;
    bench::TNullStream out;
    TIdDecoderMIME d;
    d.BeginDecode(out);
    for (auto _ : state) d.Decode(text);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Base64WholeText)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableTextLines(benchmark::State& state) {
    static const auto lines = QuotedPrintableLines(false);
    bench::TNullStream out;
    TIdDecoderQuotedPrintable d;
    d.BeginDecode(out);
    for (auto _ : state)
        for (const auto& l : lines) d.Decode(l);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TotalSize(lines)));
}
BENCHMARK(BM_QuotedPrintableTextLines)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableEscapedLines(benchmark::State& state) {
    static const auto lines = QuotedPrintableLines(true);
    bench::TNullStream out;
    TIdDecoderQuotedPrintable d;
    d.BeginDecode(out);
    for (auto _ : state)
        for (const auto& l : lines) d.Decode(l);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TotalSize(lines)));
}
BENCHMARK(BM_QuotedPrintableEscapedLines)->Unit(benchmark::kMillisecond);

// The reader's path: line by line through a write buffer into a file.
void BM_Base64LineByLineToBufferedFile(benchmark::State& state) {
    static const auto lines = Base64Lines();
    const std::string path = "/tmp/tarvix-bench-coders.tmp";
    TIdDecoderMIMELineByLine d;
    for (auto _ : state) {
        // A new file is created on every iteration and decoding begins into it. Flush stays inside
        // the loop so that the last buffered bytes are written within the timed region.
        TBufferedWriteStream out(std::make_unique<TFileStream>(path, fmCreate));
        d.BeginDecode(out);
        for (const auto& l : lines) d.Decode(l);
        out.Flush();
    }
    // The fixed path is shared by both file benchmarks and is removed only after the last
    // iteration.
    std::remove(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TotalSize(lines)));
}
BENCHMARK(BM_Base64LineByLineToBufferedFile)->Unit(benchmark::kMillisecond);

// The same straight into an unbuffered file stream: one write call per line.
void BM_Base64LineByLineToFile(benchmark::State& state) {
    static const auto lines = Base64Lines();
    const std::string path = "/tmp/tarvix-bench-coders.tmp";
    TIdDecoderMIMELineByLine d;
    for (auto _ : state) {
        // The stream is destroyed at the end of each iteration, so closing the file is timed too.
        TFileStream out(path, fmCreate);
        d.BeginDecode(out);
        for (const auto& l : lines) d.Decode(l);
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TotalSize(lines)));
}
BENCHMARK(BM_Base64LineByLineToFile)->Unit(benchmark::kMillisecond);

}  // namespace
