#include "Protocols/IdIOHandlerStreamMsg.h"

#include <cstring>

#include "Core/IdExceptionCore.h"

namespace {
constexpr std::size_t kBlockSize = 32768;
}

TIdIOHandlerStreamMsg::TIdIOHandlerStreamMsg(TStream& AReceiveStream) : FStream(AReceiveStream) {
    FBlock.resize(kBlockSize + 8);
}

void TIdIOHandlerStreamMsg::Open() {
    FHead = FTail = 0;
    FTerminatorProduced = false;
    FLastByte = 0;
}

bool TIdIOHandlerStreamMsg::IsConnected() const {
    return !FTerminatorProduced || FHead < FTail;
}

bool TIdIOHandlerStreamMsg::NextBlock() {
    FHead = FTail = 0;
    if (FTerminatorProduced) return false;
    std::size_t n = FStream.Read(FBlock.data(), kBlockSize);
    if (n > 0) {
        FTail = n;
        FLastByte = FBlock[n - 1];
        return true;
    }
    const char* term = FLastByte == '\n' ? ".\r\n" : FLastByte == '\r' ? "\n.\r\n" : "\r\n.\r\n";
    FTail = std::strlen(term);
    std::memcpy(FBlock.data(), term, FTail);
    FTerminatorProduced = true;
    return true;
}

void TIdIOHandlerStreamMsg::ReadRawPiece(std::string& APiece, bool& AComplete, std::size_t AMax,
                                         std::string_view ATerminator, bool AFailOnLong) {
    APiece.clear();
    AComplete = false;
    const bool crlf = ATerminator == "\r\n";
    for (;;) {
        if (FHead == FTail && !NextBlock()) throw EIdConnClosedGracefully();
        const char* p = FBlock.data() + FHead;
        const std::size_t avail = FTail - FHead;
        // Look one byte past the room so that a line of exactly AMax bytes is found whole.
        const std::size_t room = AMax == 0 ? avail : (AMax - APiece.size());
        const std::size_t scan = std::min(avail, room + 1);
        std::size_t from = 0;
        while (from < scan) {
            const char* lf = static_cast<const char*>(std::memchr(p + from, '\n', scan - from));
            if (!lf) break;
            const std::size_t i = std::size_t(lf - p);
            if (crlf) {
                const bool crBefore = i > 0 ? p[i - 1] == '\r' : (!APiece.empty() && APiece.back() == '\r');
                if (!crBefore) {
                    from = i + 1;
                    continue;
                }
            }
            APiece.append(p, i);
            FHead += i + 1;
            if (!APiece.empty() && APiece.back() == '\r') APiece.pop_back();
            AComplete = true;
            return;
        }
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
    ReadRawPiece(APiece, AComplete, std::size_t(MaxLineLength > 0 ? MaxLineLength : 0), ATerminator, false);
    if (AFirst) {
        if (AComplete && APiece.size() == 1 && APiece[0] == '.') return false;
        if (!APiece.empty() && APiece[0] == '.') APiece.erase(0, 1);
    }
    return true;
}

bool TIdIOHandlerStreamMsg::ReadMessageLine(std::string& ALine, std::string_view ATerminator,
                                            int AMaxLength) {
    bool complete = false;
    if (AMaxLength < 0) {
        ReadRawPiece(ALine, complete, std::size_t(MaxLineLength > 0 ? MaxLineLength : 0), ATerminator, true);
    } else if (AMaxLength > 0) {
        ReadRawPiece(ALine, complete, std::size_t(AMaxLength), ATerminator, true);
    } else {
        ReadRawPiece(ALine, complete, 0, ATerminator, false);
    }
    if (ALine.size() == 1 && ALine[0] == '.') return false;
    if (!ALine.empty() && ALine[0] == '.') ALine.erase(0, 1);
    return true;
}

int TIdIOHandlerStreamMsg::CaptureLines(TStrings& ALines, std::string_view AEndLine, bool AUnstuff) {
    int count = 0;
    std::string line;
    bool complete = false;
    for (;;) {
        ReadRawPiece(line, complete, std::size_t(MaxLineLength > 0 ? MaxLineLength : 0), "\n", true);
        if (line == AEndLine) break;
        if (AUnstuff && line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
        ALines.Add(line);
        ++count;
    }
    return count;
}

std::size_t TIdIOHandlerStreamMsg::ReadBytes(void* ABuffer, std::size_t ACount) {
    auto* out = static_cast<char*>(ABuffer);
    std::size_t done = 0;
    while (done < ACount) {
        if (FHead == FTail && !NextBlock()) break;
        std::size_t n = std::min(ACount - done, FTail - FHead);
        std::memcpy(out + done, FBlock.data() + FHead, n);
        FHead += n;
        done += n;
    }
    return done;
}

void TIdIOHandlerStreamMsg::WriteBytes(const void* ABuffer, std::size_t ACount) {
    FStream.WriteBuffer(ABuffer, ACount);
}
