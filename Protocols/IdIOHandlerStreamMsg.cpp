/*
 * Reads a message from a stream as if it arrived on a dot-terminated line protocol. Data is read
 * in 32 KiB blocks into FBlock, with FHead and FTail bounding the unread part. When the stream
 * ends, a terminator line "." is added after whatever line ending the data lacked. Line readers
 * look for lines directly in the block and undo dot-stuffing: a leading "." is dropped and a lone
 * "." ends the message. Bytes can sit in FBlock or in the base input buffer. ReclaimInputBuffer
 * moves buffered bytes back in front of the block so reads keep their order. Open resets this
 * state.
 */
#include "Protocols/IdIOHandlerStreamMsg.h"

#include <cstring>

#include "Core/IdExceptionCore.h"
#include "Platform/IdException.h"

namespace {
constexpr std::size_t kBlockSize = 32768;
}

// The stream is borrowed and only read.
TIdIOHandlerStreamMsg::TIdIOHandlerStreamMsg(TStream& AReceiveStream) : TIdIOHandlerStream(&AReceiveStream) {
    StreamType = stRead;
    FBlock.resize(kBlockSize);
}

void TIdIOHandlerStreamMsg::Open() {
    TIdIOHandlerStream::Open();
    FHead = FTail = 0;
    FTerminatorProduced = false;
    FLastByte = 0;
}

bool TIdIOHandlerStreamMsg::IsConnected() {
    // Stays true until the added terminator has been produced and fully consumed.
    return !FTerminatorProduced || FHead < FTail || !InputBufferIsEmpty();
}

bool TIdIOHandlerStreamMsg::CheckPeerClosed(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    const bool ended = FTerminatorProduced && FHead >= FTail;
    if (ended && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
        throw EIdConnClosedGracefully();
    return ended;
}

int TIdIOHandlerStreamMsg::FillInput(bool ARaiseExceptionIfDisconnected, int, bool) {
    // The whole unread part of the block goes to the base input buffer.
    if (FHead == FTail && !NextBlock()) {
        MarkPeerClosed();
        // This throws only when the input buffer is empty too.
        if (ARaiseExceptionIfDisconnected) CheckPeerClosed(true, false);
        return 0;
    }
    std::string bytes(FBlock, FHead, FTail - FHead);
    FHead = FTail;
    return TakeReceived(std::move(bytes));
}

bool TIdIOHandlerStreamMsg::NextBlock() {
    FHead = FTail = 0;
    if (FTerminatorProduced || !FReceiveStream) return false;
    // ReclaimInputBuffer may have left FBlock shorter than a block.
    if (FBlock.size() < kBlockSize) FBlock.resize(kBlockSize);
    std::size_t n = FReceiveStream->Read(FBlock.data(), kBlockSize);
    if (n > 0) {
        FTail = n;
        FLastByte = FBlock[n - 1];
        return true;
    }
    // The terminator completes the last line ending: data ending "abc" reads as "abc\r\n.\r\n",
    // and data ending '\r' gets only "\n". An empty stream leaves FLastByte 0, so the reader sees
    // an empty line before ".".
    const char* term = FLastByte == '\n' ? ".\r\n" : FLastByte == '\r' ? "\n.\r\n" : "\r\n.\r\n";
    FTail = std::strlen(term);
    std::memcpy(FBlock.data(), term, FTail);
    FTerminatorProduced = true;
    return true;
}

void TIdIOHandlerStreamMsg::ReclaimInputBuffer() {
    // Buffered bytes go first, then the unread block. FBlock may end up larger or smaller than a
    // block.
    std::string pending = InputBuffer().Extract();
    pending.append(FBlock, FHead, FTail - FHead);
    FBlock = std::move(pending);
    FHead = 0;
    FTail = FBlock.size();
}

void TIdIOHandlerStreamMsg::ReadRawPiece(std::string& APiece, bool& AComplete, std::size_t AMax,
                                         std::string_view ATerminator, bool AFailOnLong) {
    APiece.clear();
    AComplete = false;
    const bool crlf = ATerminator == "\r\n";
    if (!InputBufferIsEmpty()) ReclaimInputBuffer();
    for (;;) {
        // Because the terminator ends with CRLF, this throws only when a line is requested after
        // the terminator was consumed.
        if (FHead == FTail && !NextBlock()) throw EIdConnClosedGracefully();
        const char* p = FBlock.data() + FHead;
        const std::size_t avail = FTail - FHead;
        // Look one byte past the room so that a line of exactly AMax bytes is found whole.
        const std::size_t room = AMax == 0 ? avail : (AMax - APiece.size());
        // Example: AMax 5 with "hello\n" scans 6 bytes and finds the LF at 5, so the whole line is
        // returned.
        const std::size_t scan = std::min(avail, room + 1);
        std::size_t from = 0;
        while (from < scan) {
            const char* lf = static_cast<const char*>(std::memchr(p + from, '\n', scan - from));
            if (!lf) break;
            const std::size_t i = std::size_t(lf - p);
            if (crlf) {
                // In CRLF mode a bare LF stays inside the line. A CR at the end of the previous
                // block counts through APiece.
                const bool crBefore = i > 0 ? p[i - 1] == '\r' : (!APiece.empty() && APiece.back() == '\r');
                if (!crBefore) {
                    from = i + 1;
                    continue;
                }
            }
            APiece.append(p, i);
            FHead += i + 1;
            // A CR before the LF is dropped in either mode.
            if (!APiece.empty() && APiece.back() == '\r') APiece.pop_back();
            AComplete = true;
            return;
        }
        // An overlong line either throws or returns its first room bytes as an incomplete piece.
        // The rest comes in the next call.
        if (AMax != 0 && avail > room) {
            if (AFailOnLong) throw EIdReadLnMaxLineLengthExceeded();
            APiece.append(p, room);
            FHead += room;
            return;
        }
        APiece.append(p, avail);
        FHead += avail;
    }
}

bool TIdIOHandlerStreamMsg::ReadMessageLinePiece(std::string& APiece, bool& AComplete, bool AFirst,
                                                 std::string_view ATerminator) {
    ReadRawPiece(APiece, AComplete, std::size_t(MaxLineLength() > 0 ? MaxLineLength() : 0), ATerminator,
                 false);
    if (AFirst) {
        if (AComplete && APiece.size() == 1 && APiece[0] == '.') return false;
        if (!APiece.empty() && APiece[0] == '.') APiece.erase(0, 1);
    }
    return true;
}

bool TIdIOHandlerStreamMsg::ReadMessageLineView(std::string_view& AView, bool& AComplete, bool AFirst,
                                                std::string_view ATerminator) {
    if (!InputBufferIsEmpty()) ReclaimInputBuffer();
    const std::size_t max = std::size_t(MaxLineLength() > 0 ? MaxLineLength() : 0);
    const char* p = FBlock.data() + FHead;
    const std::size_t avail = FTail - FHead;
    const std::size_t scan = max == 0 ? avail : std::min(avail, max + 1);
    const char* lf = avail ? static_cast<const char*>(std::memchr(p, '\n', scan)) : nullptr;
    const bool crlf = ATerminator == "\r\n";
    std::size_t i = lf ? std::size_t(lf - p) : 0;
    // The fast path needs the LF within reach and, in CRLF mode, a CR before it in this block.
    if (lf && !(crlf && (i == 0 || p[i - 1] != '\r'))) {
        // The common case: the whole line lies in the block.
        FHead += i + 1;
        // The view points into FBlock and is valid only until the next read refills the block.
        AView = std::string_view(p, i);
        if (!AView.empty() && AView.back() == '\r') AView.remove_suffix(1);
        AComplete = true;
    } else if (!lf && max != 0 && avail > max) {
        FHead += max;
        AView = std::string_view(p, max);
        AComplete = false;
    } else {
        // Lines crossing the block end, or with a bare LF in CRLF mode, are copied into FScratch,
        // which is valid until the next call.
        ReadRawPiece(FScratch, AComplete, max, ATerminator, false);
        AView = FScratch;
    }
    // Dot handling applies only to a line's first piece.
    if (AFirst) {
        if (AComplete && AView == ".") return false;
        if (!AView.empty() && AView[0] == '.') AView.remove_prefix(1);
    }
    return true;
}

bool TIdIOHandlerStreamMsg::ReadMessageLine(std::string& ALine, std::string_view ATerminator,
                                            int AMaxLength) {
    bool complete = false;
    if (AMaxLength < 0) {
        // A negative AMaxLength uses the handler's limit and throws on longer lines. 0 means no
        // limit.
        ReadRawPiece(ALine, complete, std::size_t(MaxLineLength() > 0 ? MaxLineLength() : 0), ATerminator,
                     true);
    } else if (AMaxLength > 0) {
        ReadRawPiece(ALine, complete, std::size_t(AMaxLength), ATerminator, true);
    } else {
        ReadRawPiece(ALine, complete, 0, ATerminator, false);
    }
    if (ALine.size() == 1 && ALine[0] == '.') return false;
    if (!ALine.empty() && ALine[0] == '.') ALine.erase(0, 1);
    return true;
}

std::size_t TIdIOHandlerStreamMsg::ReadRaw(void* ABuffer, std::size_t ACount) {
    if (!InputBufferIsEmpty()) ReclaimInputBuffer();
    auto* out = static_cast<char*>(ABuffer);
    std::size_t done = 0;
    while (done < ACount) {
        // The added terminator is copied too. Fewer than ACount bytes are returned only after it
        // is used up.
        if (FHead == FTail && !NextBlock()) break;
        std::size_t n = std::min(ACount - done, FTail - FHead);
        std::memcpy(out + done, FBlock.data() + FHead, n);
        FHead += n;
        done += n;
    }
    return done;
}

int64_t TIdIOHandlerStreamMsg::BytesToCome() {
    if (!FReceiveStream) return -1;
    try {
        const int64_t left = FReceiveStream->Size() - FReceiveStream->Position();
        // The terminator is counted only once it has been produced into the block.
        return int64_t(FTail - FHead) + int64_t(InputBuffer().Size()) + std::max<int64_t>(0, left);
    } catch (const EIdStreamError&) {
        // A stream whose size or position cannot be read reports -1, as with no stream.
        return -1;
    }
}
