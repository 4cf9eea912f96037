#pragma once
// A host for message runs without a form or a window: settings from a text,
// and what a run shows recorded at once (status lines newest first, as the
// console shows them). A message's outcome line is kept apart from the other
// lines (OutcomeLines), so that a test reads a run's own lines as they come.
#include <mutex>
#include <string>
#include <vector>

#include "Platform/IdFileUtils.h"
#include "Platform/IdIniFile.h"
#include "app/PipelineHost.h"
#include "app/StatusConsole.h"

class TFakeHost : public TPipelineHost {
public:
    // ASettings: the lines of an [AppSettings] section. AProgramFolder ends in "/".
    TFakeHost(std::string AProgramFolder, const std::string& ASettings)
        : FProgramFolder(std::move(AProgramFolder)),
          FSettings(TAppSettings::Read(TIdIniFile::FromText("[AppSettings]\r\n" + ASettings))) {}

    const TAppSettings& Settings() const override { return FSettings; }
    std::string HostText() const override { return FSettings.SMTPHost; }
    std::string PortText() const override { return FSettings.SMTPPort; }
    const std::string& ProgramFolder() const override { return FProgramFolder; }

    void InsertStatusLine(const std::string& ALine) override {
        std::lock_guard<std::mutex> lock(FLock);
        auto& lines = ALine.find(" Outcome: client ") != std::string::npos ? OutcomeLines : Status;
        lines.insert(lines.begin(), EscapeControlCharacters(ALine));
    }
    void RecordMessage(const TMessageOutcome& AOutcome) override {
        std::lock_guard<std::mutex> lock(FLock);
        Outcomes.push_back(AOutcome);
    }
    void ApplyConsoleRule() override {}
    void SetToLabel(const std::string& AText) override { Set(ToLabel, AText); }
    void SetFromLabel(const std::string& AText) override { Set(FromLabel, AText); }
    void SetSubjectLabel(const std::string& AText) override { Set(SubjectLabel, AText); }
    void SetMemo1Lines(const TPackedStrings& ALines) override {
        std::lock_guard<std::mutex> lock(FLock);
        Memo1 = ALines.Lines();
    }

    TRecycledFiles& StoredFiles() override { return FStoredFiles; }
    TDeadlineLock& PipelineLock() override { return FPipelineLock; }
    std::chrono::milliseconds HandlingLimit() const override { return FHandlingLimit; }
    void SetHandlingLimit(std::chrono::milliseconds AValue) { FHandlingLimit = AValue; }
    TIdCancelSignal& SwitchOffSignal() override { return FSwitchOff; }

    // Copies taken under the lock, for reading while another thread (the
    // queue's) still writes.
    std::vector<std::string> StatusNow() {
        std::lock_guard<std::mutex> lock(FLock);
        return Status;
    }
    std::vector<TMessageOutcome> OutcomesNow() {
        std::lock_guard<std::mutex> lock(FLock);
        return Outcomes;
    }

    std::vector<std::string> Status;        // newest first
    std::vector<std::string> OutcomeLines;  // newest first
    std::vector<TMessageOutcome> Outcomes;  // in the order recorded
    std::string ToLabel, FromLabel, SubjectLabel;
    TStrings Memo1;

private:
    void Set(std::string& AKept, const std::string& AText) {
        std::lock_guard<std::mutex> lock(FLock);
        AKept = AText;
    }

    std::mutex FLock;
    std::string FProgramFolder;
    TAppSettings FSettings;
    TRecycledFiles FStoredFiles{Id::TempFolder()};
    TDeadlineLock FPipelineLock;
    TIdCancelSignal FSwitchOff;
    std::chrono::milliseconds FHandlingLimit{8 * 60 * 1000};
};
