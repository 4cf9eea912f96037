#pragma once
// The front end without a window: status lines go to stdout as they are
// inserted, errors to stderr, and SIGINT/SIGTERM switch the server off.
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "Platform/IdUniqueFd.h"
#include "app/Main.h"

class TConsoleView : public TMainView {
public:
    // Rows of the console rule are counted as in the window's status console
    // (53 fixed-pitch characters at 8 points).
    static constexpr int Columns = 53;

    // Throws EIdException when the wake-up descriptor cannot be made.
    TConsoleView();
    TConsoleView(const TConsoleView&) = delete;
    TConsoleView& operator=(const TConsoleView&) = delete;

    void QueueToWindow(std::function<void()> AWork) override;
    int StatusColumns() const override { return Columns; }
    bool ShowsTexts() const override { return false; }
    void ShowText(TFormText, const std::string&) override {}
    void ShowMemo1(const TPackedStrings&) override {}
    void ShowStatusLine(const std::string& ALine, const std::vector<std::string>& ARows) override;
    void ClearStatus() override {}
    void ShowServerButtons(bool, bool) override {}
    // Main thread: prints the lines queued so far, then the error on stderr.
    void ShowError(const std::string& ATitle, const std::string& AText) override;

    // Main thread: runs every queued work, including work queued meanwhile,
    // then flushes stdout once. Does nothing when called from queued work.
    void Drain();
    // Readable when work is queued (for poll).
    int WakeHandle() const { return FWake.get(); }
    int ErrorsShown() const { return FErrorsShown; }

private:
    std::mutex FLock;
    std::deque<std::function<void()>> FQueue;
    TIdUniqueFd FWake;
    int FErrorsShown = 0;
    bool FDraining = false;  // main thread only
};

// Runs the program without a window until SIGINT or SIGTERM: start-up as the
// window does it, then the server switched off on the signal. Returns the exit
// status: 0 after a clean stop, 1 when the server could not be switched on at
// start-up. Call it before any thread is started (it blocks the two signals
// for every thread the process makes afterwards).
int RunConsole(const std::string& AProgramFolder, const std::string& ASettingsFile);
