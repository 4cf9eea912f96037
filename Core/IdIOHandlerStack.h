#pragma once
// The socket transport: receives into the input buffer, sends, notices the
// peer's close, and connects outgoing connections (resolving the host, with or
// without a time limit).
#include "Core/IdIOHandlerSocket.h"

class TIdIOHandlerStack : public TIdIOHandlerSocket {
public:
    // Receives up to RecvBufferSize bytes per call (see TIdIOHandler).
    int FillInput(bool ARaiseExceptionIfDisconnected = true, int ATimeout = IdTimeoutDefault,
                  bool ARaiseExceptionOnTimeout = true) override;
    // A peer-closed flag closes the handler (status "Disconnected.") and ends
    // the connection; otherwise it has ended when the socket is closed.
    bool CheckPeerClosed(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = true) override;
    // Takes in whatever has arrived first (only while less than MaxLineLength,
    // or RecvBufferSize without a line limit, is buffered); a closed peer
    // with unread bytes still counts as connected.
    bool IsConnected() override;
    bool WaitReadable(int AMSec) override;
    // Binds (base), resolves Host (status "Resolving hostname %s." unless it
    // is an address), status "Connecting to %s.", connects with
    // ConnectTimeout (0: no limit of its own; time-outs fail with
    // EIdConnectTimeout after closing the handler) and reads back addresses.
    void ConnectToPeer() override;

protected:
    // Sends in a loop until all bytes are gone, reporting write progress;
    // with SendTimeout, closes the handler and fails with socket error 10060
    // when the peer has not taken them all within it.
    void WriteDirect(const std::string& ABytes) override;

private:
    std::string FRecvScratch;
    // The last look without waiting found nothing.
    bool FLookedEmpty = false;
};
