#pragma once
// An I/O handler whose transport is a script: each FillInput delivers the next
// queued chunk, an empty queue means the peer has closed; every SendNow is
// recorded as one send.
#include <deque>
#include <string>
#include <vector>

#include "Core/IdExceptionCore.h"
#include "Core/IdIOHandler.h"

class TScriptedIOHandler : public TIdIOHandler {
public:
    TScriptedIOHandler() { Open(); }
    // Queues AText cut into chunks of at most AChunk bytes.
    void Feed(const std::string& AText, std::size_t AChunk = std::string::npos) {
        for (std::size_t i = 0; i < AText.size(); i += AChunk) Chunks.push_back(AText.substr(i, AChunk));
    }

    int FillInput(bool ARaise = true, int = IdTimeoutDefault, bool = true) override {
        CheckPeerClosed(ARaise, false);
        ++Fills;
        if (Chunks.empty()) {
            if (KeepOpen) return -1;  // nothing yet: a time-out
            MarkPeerClosed();
            CheckPeerClosed(ARaise, false);
            return 0;
        }
        std::string c = Chunks.front();
        Chunks.pop_front();
        return TakeReceived(c);
    }
    bool CheckPeerClosed(bool ARaise = true, bool AIgnoreBuffer = true) override {
        bool ended = ClosedGracefully() || !Opened();
        if (ClosedGracefully() && Opened()) Close();
        if (ended && ARaise && (AIgnoreBuffer || InputBufferIsEmpty())) throw EIdConnClosedGracefully();
        return ended;
    }

    std::deque<std::string> Chunks;
    std::vector<std::string> Sends;
    bool KeepOpen = false;  // an empty script waits instead of closing
    int Fills = 0;

protected:
    void WriteDirect(const std::string& ABytes) override { Sends.push_back(ABytes); }
};
