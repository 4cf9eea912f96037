#include "Core/IdIOHandlerStack.h"

#include <utility>

#include "Platform/IdClock.h"

int TIdIOHandlerStack::FillInput(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                 bool ARaiseExceptionOnTimeout) {
    if (ATimeout == IdTimeoutDefault) ATimeout = ReadTimeout() > 0 ? ReadTimeout() : -1;
    if (FAborted) throw EIdConnectionAborted();
    if (DeadlinePassed()) {
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout();
        return -1;
    }
    ATimeout = WithinDeadline(ATimeout);
    CheckPeerClosed(ARaiseExceptionIfDisconnected, false);
    if (!FBinding || !FBinding->HandleAllocated()) {
        if (ARaiseExceptionIfDisconnected) throw EIdException("Not Connected");
        return 0;
    }
    int count;
    do {
        // Both a look without waiting and a wait are the receive itself: one
        // call instead of two.
        const bool look = ATimeout == 0 && FOpened;
        if (!FOpened && !FBinding->Readable(ATimeout)) {
            if (ARaiseExceptionOnTimeout) throw EIdReadTimeout();
            return -1;
        }
        bool received = false;
        count = 0;
        if (!FOpened) {
            if (ARaiseExceptionIfDisconnected) throw EIdException("Not Connected");
        } else {
            if (!FBinding->HandleAllocated()) throw EIdClosedSocket();
            FRecvScratch.resize(std::size_t(RecvBufferSize()));
            int64_t n = look ? FBinding->ReceiveNoWait(FRecvScratch.data(), FRecvScratch.size())
                             : FBinding->ReceiveWithin(FRecvScratch.data(), FRecvScratch.size(), ATimeout);
            if (n < 0) {
                FLookedEmpty = look;
                if (ARaiseExceptionOnTimeout) throw EIdReadTimeout();
                return -1;
            }
            // A shut-down socket reads as closed; the abort is the cause.
            if (n == 0 && FAborted) throw EIdConnectionAborted();
            received = n > 0;
            // An intercept may swallow a chunk; only a receive of nothing is a close.
            if (received) count = TakeReceived(FRecvScratch.substr(0, std::size_t(n)));
        }
        if (!received) FClosedGracefully = true;
        CheckPeerClosed(ARaiseExceptionIfDisconnected, false);
        if (!received) break;
    } while (count == 0 && FBinding->HandleAllocated());
    return count;
}

bool TIdIOHandlerStack::CheckPeerClosed(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    bool ended;
    if (FClosedGracefully) {
        if (FBinding && FBinding->HandleAllocated()) {
            Close();
            DoStatus(hsDisconnected);
        }
        ended = true;
    } else {
        ended = !FBinding || !FBinding->HandleAllocated();
    }
    if (ended && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
        throw EIdConnClosedGracefully();
    return ended;
}

bool TIdIOHandlerStack::IsConnected() {
    // Reading ahead only while less than a line limit is buffered keeps a
    // peer that floods (with empty lines, say) from filling memory: the
    // command loop asks twice per line and consumes far less than it takes.
    const int readAhead = MaxLineLength() > 0 ? MaxLineLength() : RecvBufferSize();
    // A look that found nothing just before spares the next one (the loop's
    // second ask in a row); only that one, so reading ahead goes on.
    const bool spare = std::exchange(FLookedEmpty, false);
    if (InputBuffer().Size() < readAhead && !spare) {
        try {
            FillInput(false, 0, false);
        } catch (const EIdException&) {  // a reset or a close is what the answer below reports
        }
    }
    return (FBinding && FBinding->HandleAllocated() && FOpened &&
            !(FClosedGracefully && InputBufferIsEmpty())) ||
           !InputBufferIsEmpty();
}

bool TIdIOHandlerStack::WaitReadable(int AMSec) {
    return FBinding && FBinding->HandleAllocated() && FBinding->Readable(AMSec);
}

void TIdIOHandlerStack::WriteDirect(const std::string& ABytes) {
    const bool limited = SendWaitLeft() >= 0;
    std::size_t done = 0;
    bool full = false;
    while (done < ABytes.size()) {
        if (!FBinding) throw EIdException("Not Connected");
        int64_t n;
        try {
            if (limited) {
                // A peer that stops reading must not hold this thread: take what
                // fits, and wait for room only for what is left of the limit.
                // Once the socket was full, waiting comes first.
                if (full) {
                    const int left = SendWaitLeft();
                    if (left <= 0 || !FBinding->Writable(left)) {
                        if (FAborted) throw EIdConnectionAborted();
                        // Part of the bytes may be gone: nothing sensible can follow.
                        Close();
                        TIdStack::RaiseSocketError(Id_WSAETIMEDOUT);
                    }
                }
                const std::size_t want = ABytes.size() - done;
                n = FBinding->SendNoWait(ABytes.data() + done, want);
                full = n < 0 || std::size_t(n) < want;
                if (n < 0) continue;
            } else {
                n = FBinding->Send(ABytes, done, ABytes.size() - done);
            }
        } catch (const EIdSocketError&) {
            if (FAborted) throw EIdConnectionAborted();
            throw;
        }
        if (n == 0) FClosedGracefully = true;
        CheckPeerClosed(true, false);
        DoWork(wmWrite, n);
        done += std::size_t(n);
    }
}

void TIdIOHandlerStack::ConnectToPeer() {
    TIdIOHandlerSocket::ConnectToPeer();
    auto& stack = TIdStack::Instance();
    std::string ip;
    bool literal = IPVersion() == Id_IPv4 ? Id::IsDottedIP(Host()) : Id::IsIPv6Address(Host());
    if (literal) {
        ip = Host();
    } else {
        DoStatus(hsResolving, Host());
        ip = stack.ResolveHost(Host(), IPVersion());
    }
    FBinding->SetPeer(ip, Port(), IPVersion());
    DoStatus(hsConnecting, ip);
    if (FAborted) throw EIdConnectionAborted();
    const int limit = WithinDeadline(ConnectTimeout() > 0 ? ConnectTimeout() : -1);
    try {
        if (limit < 0) {
            FBinding->Connect();
        } else if (limit == 0 || !FBinding->ConnectWithin(limit)) {
            Close();
            throw EIdConnectTimeout();
        }
    } catch (const EIdSocketError&) {
        if (FAborted) throw EIdConnectionAborted();
        throw;
    }
    if (FAborted) throw EIdConnectionAborted();
}
