// Per-message cost of the pipeline, which runs under one lock and so bounds
// the program's throughput: storing the received text, reading it back and
// saving the decoded attachments.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/IdFileSystem.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdHeap.h"
#include "Platform/IdIniFile.h"
#include "Platform/IdStream.h"
#include "app/MainPipeline.h"
#include "app/PipelineHost.h"

namespace {

// The program's host without a window: settings from the file's text,
// nothing shown.
class TBenchHost : public TPipelineHost {
public:
    // Settings come from text with only ListenPort given; every other setting is whatever
    // TAppSettings::Read yields for a missing key.
    explicit TBenchHost(std::string AFolder)
        : FFolder(std::move(AFolder)),
          FSettings(TAppSettings::Read(TIdIniFile::FromText("[AppSettings]\nListenPort=0\n"))) {}
    const TAppSettings& Settings() const override { return FSettings; }
    std::string HostText() const override { return FSettings.SMTPHost; }
    std::string PortText() const override { return FSettings.SMTPPort; }
    const std::string& ProgramFolder() const override { return FFolder; }
    // The display calls do nothing, so only the pipeline's own work is timed.
    void InsertStatusLine(const std::string&) override {}
    void ApplyConsoleRule() override {}
    void SetToLabel(const std::string&) override {}
    void SetFromLabel(const std::string&) override {}
    void SetSubjectLabel(const std::string&) override {}
    void SetMemo1Lines(const TPackedStrings&) override {}
    TRecycledFiles& StoredFiles() override { return FStored; }
    TDeadlineLock& PipelineLock() override { return FLock; }
    // Eight minutes, far above any iteration, so the handling limit should never cut a run short.
    std::chrono::milliseconds HandlingLimit() const override { return std::chrono::minutes(8); }
    TIdCancelSignal& SwitchOffSignal() override { return FCancel; }

private:
    std::string FFolder;
    TAppSettings FSettings;
    TRecycledFiles FStored{Id::TempFolder()};
    TDeadlineLock FLock;
    TIdCancelSignal FCancel;
};

// A message with one base64 attachment of ABytes bytes.
std::string Message(std::size_t ABytes) {
    // The attachment body repeats one fixed line of 76 characters.
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string m =
        "To: scans@office.example\r\nFrom: s@office.example\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--B\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"scan.pdf\"\r\n\r\n";
    std::string line;
    for (std::size_t i = 0; i < 76; ++i) line += abc[(i * 7) % 64];
    line += "\r\n";
    // Each line decodes to 57 bytes, and a line is added for every started 57 bytes. For example,
    // 4096 gives 72 lines, or 4104 decoded bytes.
    for (std::size_t n = 0; n < ABytes; n += 57) m += line;
    return m + "--B--\r\n";
}

std::string TempFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "tarvix-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX with a unique name and creates the folder. The trailing slash
    // lets callers append file names directly.
    return std::string(::mkdtemp(t.data())) + "/";
}

void BM_WriteStoredMessage(benchmark::State& state) {
    const std::string dir = TempFolder();
    // Dot-led lines are the slow path; one in ten here.
    std::string text;
    for (int i = 0; text.size() < std::size_t(state.range(0)); ++i)
        text += i % 10 ? "line of text\r\n" : ".dot\r\n";
    TMemoryStream msg(text);
    // Every iteration writes the same stream to the same file name in the temporary folder.
    for (auto _ : state) WriteStoredMessage(msg, dir + "m.eml");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteStoredMessage)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_DetachOneMessage(benchmark::State& state) {
    // As the program sets it at start-up.
    Id::KeepFreedMemoryForReuse();
    const std::string dir = TempFolder();
    TBenchHost form(dir);
    TMemoryStream msg(Message(std::size_t(state.range(0))));
    for (auto _ : state) {
        // The envelope names one recipient. Any result other than prAccepted marks the benchmark
        // as failed.
        if (RunMessagePipeline(form, msg, TSessionEnvelope{{}, {"scans@office.example"}, {}}) !=
            TPipelineResult::prAccepted)
            state.SkipWithError("not accepted");
        // The files saved to the scans subfolder are deleted with timing paused, so the folder
        // does not grow across iterations.
        state.PauseTiming();
        for (const auto& n : Id::ListDir(dir + "scans")) Id::DeleteFile(dir + "scans/" + n);
        state.ResumeTiming();
    }
    // Throughput counts the whole raw message, headers and base64 text, per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * msg.Size());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DetachOneMessage)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
