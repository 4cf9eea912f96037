#pragma once
// A front end without a window: records what TForm1 shows and runs queued
// work only when the test drains the queue (the test thread is the window
// thread).
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/Main.h"

class TFakeView : public TMainView {
public:
    explicit TFakeView(int AColumns = 60, bool AShowsTexts = true)
        : FColumns(AColumns), FShowsTexts(AShowsTexts) {}

    void QueueToWindow(std::function<void()> AWork) override {
        std::lock_guard<std::mutex> lock(FQueueLock);
        FQueue.push_back(std::move(AWork));
    }
    int StatusColumns() const override { return FColumns; }
    bool ShowsTexts() const override { return FShowsTexts; }
    void ShowText(TFormText AControl, const std::string& AText) override { Texts[int(AControl)] = AText; }
    void ShowMemo1(const TPackedStrings& ALines) override {
        Memo1 = ALines.Lines();
        Memo1Shown = ALines;
    }
    void ShowStatusLine(const std::string& ALine, const std::vector<std::string>& ARows) override {
        Status.insert(Status.begin(), ALine);
        Rows += long(ARows.size());
    }
    void ClearStatus() override {
        Status.clear();
        Rows = 0;
    }
    void ShowServerButtons(bool AOn, bool AOff) override {
        OnEnabled = AOn;
        OffEnabled = AOff;
    }
    void ShowError(const std::string& ATitle, const std::string& AText) override {
        Errors.push_back(ATitle + ": " + AText);
    }

    // Runs every queued work; returns how many ran.
    int Drain() {
        int n = 0;
        for (;;) {
            std::function<void()> w;
            {
                std::lock_guard<std::mutex> lock(FQueueLock);
                if (FQueue.empty()) return n;
                w = std::move(FQueue.front());
                FQueue.pop_front();
            }
            w();
            ++n;
        }
    }
    std::size_t Pending() {
        std::lock_guard<std::mutex> lock(FQueueLock);
        return FQueue.size();
    }

    std::string Texts[5];
    TStrings Memo1;
    TPackedStrings Memo1Shown;        // the lines as handed over (a copy shares their text)
    std::vector<std::string> Status;  // newest first
    long Rows = 0;
    bool OnEnabled = false, OffEnabled = false;
    std::vector<std::string> Errors;

private:
    int FColumns;
    bool FShowsTexts;
    std::mutex FQueueLock;
    std::deque<std::function<void()>> FQueue;
};
