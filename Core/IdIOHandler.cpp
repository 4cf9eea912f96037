#include "Core/IdIOHandler.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Core/IdExceptionCore.h"
#include "Core/IdStack.h"
#include "Platform/IdClock.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdScopeExit.h"

TIdIOHandler::TIdIOHandler() : FInputBuffer([this](int64_t ACount) { DoWork(wmRead, ACount); }) {}

TIdIOHandler::~TIdIOHandler() = default;

std::string TIdIOHandler::Destination() const {
    std::string r = FHost;
    if (FPort > 0 && FPort != DestinationDefaultPort()) r += ":" + std::to_string(FPort);
    return r;
}

void TIdIOHandler::SetDestination(const std::string& AValue) {
    std::size_t colon = AValue.rfind(':');
    if (colon == std::string::npos) return;
    SetHost(AValue.substr(0, colon));
    std::string port = Id::Trim(AValue.substr(colon + 1, 255));
    int64_t v;
    SetPort(Id::TryStrToInt(port, v) ? int(v) : DestinationDefaultPort());
}

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    if (FIntercept) RemoveFreeNotification(*FIntercept);
    FIntercept = AValue;
    if (FIntercept) FreeNotification(*FIntercept);
}

void TIdIOHandler::Notification(TIdComponent& AComponent) {
    if (&AComponent == FIntercept) FIntercept = nullptr;
}

int TIdIOHandler::WaitForInput(int ATimeout) {
    return IsConnected() ? FillInput(false, ATimeout, false) : 0;
}

bool TIdIOHandler::WaitReadable(int) {
    return false;
}

bool TIdIOHandler::IsConnected() {
    return (FOpened && !FClosedGracefully) || !InputBufferIsEmpty();
}

void TIdIOHandler::Open() {
    FOpened = false;
    FClosedGracefully = false;
    if (FWriteBuffer) FWriteBuffer->Clear();
    FInputBuffer.Clear();
    FOpened = true;
}

void TIdIOHandler::Close() {
    TIdScopeExit closed([this] {
        FOpened = false;
        if (FWriteBuffer) FWriteBuffer->Clear();
    });
    if (FIntercept) FIntercept->DisconnectHook();
}

int TIdIOHandler::TakeReceived(std::string ABytes) {
    if (ABytes.empty()) return 0;
    if (FIntercept) FIntercept->ReceiveHook(ABytes);
    FInputBuffer.Write(ABytes);
    return int(ABytes.size());
}

// ---- Reading ------------------------------------------------------------

std::string TIdIOHandler::ReadLine(std::string_view ATerminator, int ATimeout, int AMaxLineLength) {
    if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
    if (ATerminator.empty()) ATerminator = "\n";
    if (ATimeout == IdTimeoutDefault && FLineTimeout > 0) ATimeout = FLineTimeout;
    FReadLnSplit = false;
    FReadLnTimedOut = false;
    uint32_t start = Id::Ticks();
    int searched = 0;  // bytes already searched in an earlier pass
    for (;;) {
        int size = FInputBuffer.Size();
        int from = std::max(0, searched - int(ATerminator.size()) + 1);
        int pos = from < size ? FInputBuffer.IndexOf(ATerminator, from) : -1;
        searched = size;
        if (AMaxLineLength > 0 && (pos > AMaxLineLength || (pos < 0 && size > AMaxLineLength))) {
            if (FMaxLineAction == maException) throw EIdReadLnMaxLineLengthExceeded();
            FReadLnSplit = true;
            return FInputBuffer.Extract(AMaxLineLength);
        }
        if (pos >= 0) {
            std::string line = FInputBuffer.Extract(pos);
            FInputBuffer.Remove(int(ATerminator.size()));
            if (ATerminator == "\n" && !line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        CheckPeerClosed(true, true);
        int wait = ATimeout;
        if (ATimeout >= 0) {
            uint32_t spent = Id::GetTickDiff(start, Id::Ticks());
            wait = spent >= uint32_t(ATimeout) ? 0 : ATimeout - int(spent);
        }
        int got = FillInput(true, wait, false);
        if (got == -1 || (ATimeout >= 0 && Id::GetTickDiff(start, Id::Ticks()) >= uint32_t(ATimeout))) {
            if (got > 0) continue;  // bytes arrived just in time: look at them once more
            FReadLnTimedOut = true;
            return {};
        }
    }
}

std::string TIdIOHandler::ReadLineSplit(bool& VWasSplit, std::string_view ATerminator, int ATimeout,
                                        int AMaxLineLength) {
    TIdMaxLineAction old = FMaxLineAction;
    FMaxLineAction = maSplit;
    TIdScopeExit restore([this, old] { FMaxLineAction = old; });
    std::string line = ReadLine(ATerminator, ATimeout, AMaxLineLength);
    VWasSplit = FReadLnSplit;
    return line;
}

std::string TIdIOHandler::ReadNonEmptyLine(int ATries) {
    std::string line;
    for (int i = 0; i < ATries; ++i) {
        line = Id::Trim(ReadLine());
        if (!line.empty()) break;
    }
    return line;
}

std::string TIdIOHandler::ReadDotLine(bool& VAtEnd, std::string_view ATerminator, std::string_view ADelim) {
    std::string line = ReadLine(ATerminator);
    VAtEnd = line == ADelim;
    if (!VAtEnd && !line.empty() && line[0] == '.') line.erase(0, 1);
    return line;
}

int TIdIOHandler::CaptureLines(TStrings& ADest, std::string_view ADelim, bool AUnstuff) {
    int count = 0;
    BeginWork(wmRead);
    TIdScopeExit end([this] { EndWork(wmRead); });
    for (;;) {
        std::string line = ReadLine();
        // A read that timed out returns no line: storing it would add a blank
        // line to the capture, and the capture would never end.
        if (FReadLnTimedOut) throw EIdReadTimeout();
        if (line == ADelim) break;
        if (FMaxCapturedLines > 0 && count > FMaxCapturedLines) throw EIdMaxCaptureLineExceeded();
        if (AUnstuff && line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
        ++count;
        ADest.Add(std::move(line));
    }
    return count;
}

void TIdIOHandler::FillInputForLine(uint32_t AStart) {
    int wait = IdTimeoutDefault;
    if (FLineTimeout > 0) {
        uint32_t spent = Id::GetTickDiff(AStart, Id::Ticks());
        if (spent >= uint32_t(FLineTimeout)) throw EIdReadTimeout();
        wait = FLineTimeout - int(spent);
    }
    if (FillInput(true, wait, false) == -1) throw EIdReadTimeout();
}

namespace {

// The length of the longest run of whole lines at the start of AData that
// are stored exactly as they came: each ends with CR LF, holds no other CR
// and does not begin with "."; ALines gets their number. Such lines need no
// rule of the capture, so they go to the stream in one piece.
std::size_t LeadingPlainLines(std::string_view AData, int& ALines) {
    const char* p = AData.data();
    const std::size_t n = AData.size();
    std::size_t taken = 0;  // just past the last LF accepted
    int lines = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Masks of 16 bytes: a CR must stand exactly before each LF, and no "."
    // after an LF (or at the start). The bits carried over link the blocks.
    uint32_t crBefore = 0, lfBefore = 1;
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), dot = _mm_set1_epi8('.');
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const uint32_t crs = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr)));
        const uint32_t lfs = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
        const uint32_t dots = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, dot)));
        const uint32_t afterCr = ((crs << 1) | crBefore) & 0xFFFF;
        const uint32_t lineStarts = ((lfs << 1) | lfBefore) & 0xFFFF;
        const uint32_t wrong = (afterCr ^ lfs) | (dots & lineStarts);
        if (wrong) {
            // Accept up to the last LF before the first fault.
            const uint32_t good = lfs & ((1u << __builtin_ctz(wrong)) - 1);
            if (good) {
                taken = i + 32 - std::size_t(__builtin_clz(good));
                lines += __builtin_popcount(good);
            }
            ALines = lines;
            return taken;
        }
        if (lfs) {
            taken = i + 32 - std::size_t(__builtin_clz(lfs));
            lines += __builtin_popcount(lfs);
        }
        crBefore = crs >> 15;
        lfBefore = lfs >> 15;
    }
#endif
    // The rest (or everything without SSE2) byte by byte.
    for (; i < n; ++i) {
        const char c = p[i];
        const char before = i == 0 ? '\n' : p[i - 1];
        if ((before == '\r') != (c == '\n') || (before == '\n' && c == '.')) break;
        if (c == '\n') {
            taken = i + 1;
            ++lines;
        }
    }
    ALines = lines;
    return taken;
}

}  // namespace

int TIdIOHandler::CaptureLines(TStream& ADest, std::string_view ADelim, bool AUnstuff) {
    // A line ends at CR LF or at a bare line end: a lone LF or a lone CR.
    // Every line is stored with CR LF, so the text holds no other line end.
    enum TLineEnd { leStart, leBare, leCRLF };
    constexpr std::size_t npos = std::string_view::npos;
    int count = 0;
    BeginWork(wmRead);
    TIdScopeExit end([this] { EndWork(wmRead); });
    // A line longer than this goes to the stream in pieces of this size.
    const int pieceMax = FMaxLineLength > 1 ? FMaxLineLength : IdMaxLineLengthDefault;
    // Bytes of the buffer known to hold no line end. A CR that ends the
    // buffer is never among them: the next byte decides whether it is lone.
    auto searchedOf = [](std::string_view AData) {
        return AData.size() - (!AData.empty() && AData.back() == '\r' ? 1 : 0);
    };
    TLineEnd previous = leStart;
    bool sawCRLF = false;
    std::string piece;
    for (;;) {
        // The common case: whole lines that need no rule leave the buffer in one piece.
        {
            int lines = 0;
            const std::string_view data = FInputBuffer.Peek();
            const std::size_t plain = LeadingPlainLines(data, lines);
            if (plain > 0 && (FMaxCapturedLines <= 0 || count + lines <= FMaxCapturedLines)) {
                ADest.WriteBuffer(data.data(), plain);
                FInputBuffer.Remove(int(plain));
                count += lines;
                previous = leCRLF;
                sawCRLF = true;
            }
        }
        // Taken when the line has to be waited for (a line already in the
        // buffer costs no clock reading).
        uint32_t start = 0;
        bool waited = false;
        bool first = true;
        TLineEnd ending = leStart;
        std::size_t searched = 0;
        for (;;) {
            const std::string_view data = FInputBuffer.Peek();
            const std::size_t lf = data.find('\n', searched);
            // Two memchr scans of the line, no per-byte loop: the first CR
            // before the LF is either the CR of CR LF or a lone one.
            const std::size_t scanEnd = lf == npos ? data.size() : lf;
            std::size_t cr = npos;
            if (scanEnd > searched)
                if (const void* at = std::memchr(data.data() + searched, '\r', scanEnd - searched))
                    cr = std::size_t(static_cast<const char*>(at) - data.data());
            std::size_t take = 0, drop = 1;
            if (cr != npos && cr + 1 == lf) {
                take = cr;
                drop = 2;
                ending = leCRLF;
            } else if (cr != npos && cr + 1 < data.size()) {
                take = cr;
                ending = leBare;
            } else if (cr == npos && lf != npos) {
                take = lf;
                ending = leBare;
            }
            if (ending != leStart) {
                FInputBuffer.ExtractToBytes(piece, int(take), false);
                FInputBuffer.Remove(int(drop));
            } else if (data.size() >= std::size_t(pieceMax)) {
                // A CR at the cut may belong to the line end still to come.
                int n = data[std::size_t(pieceMax) - 1] == '\r' ? pieceMax - 1 : pieceMax;
                FInputBuffer.ExtractToBytes(piece, n, false);
                searched = searchedOf(FInputBuffer.Peek());
            } else {
                searched = searchedOf(data);
                CheckPeerClosed(true, true);
                if (!waited) {
                    start = Id::Ticks();
                    waited = true;
                }
                FillInputForLine(start);
                continue;
            }
            if (first) {
                // The end line counts only between line ends of one kind: CR LF,
                // or bare ones in a block that never used CR LF. Anything else
                // (<LF>.<LF> after CR LF, <CR>.<CRLF>) is content, so a second
                // message cannot hide inside this one.
                if (ending != leStart && piece == ADelim &&
                    (ending == leCRLF ? previous != leBare : !sawCRLF && previous != leCRLF))
                    return count;
                if (FMaxCapturedLines > 0 && count > FMaxCapturedLines) throw EIdMaxCaptureLineExceeded();
                if (AUnstuff && piece.size() >= 2 && piece[0] == '.' && piece[1] == '.') piece.erase(0, 1);
                ++count;
                first = false;
            }
            if (ending != leStart) piece += "\r\n";
            ADest.WriteString(piece);
            if (ending != leStart) break;
        }
        if (ending == leCRLF) sawCRLF = true;
        previous = ending;
    }
}

void TIdIOHandler::ReadExactBytes(std::string& VBuffer, int ACount, bool AAppend) {
    if (ACount > 0) {
        while (FInputBuffer.Size() < ACount) {
            FillInput(true, IdTimeoutDefault, true);
            CheckPeerClosed(true, true);
        }
        FInputBuffer.ExtractToBytes(VBuffer, ACount, AAppend);
    } else if (ACount < 0) {
        FillInput(true, FReadTimeout, false);
        CheckPeerClosed(true, false);
        FInputBuffer.ExtractToBytes(VBuffer, -1, AAppend);
    } else if (!AAppend) {
        VBuffer.clear();
    }
}

std::string TIdIOHandler::ReadBytes(int ACount) {
    std::string r;
    ReadExactBytes(r, ACount, false);
    return r;
}

char TIdIOHandler::ReadChar() {
    return ReadBytes(1)[0];
}

int32_t TIdIOHandler::ReadInt32(bool AConvert) {
    std::string b = ReadBytes(4);
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return int32_t(AConvert ? TIdStack::NetworkToHost(v) : v);
}

int64_t TIdIOHandler::ReadInt64(bool AConvert) {
    std::string b = ReadBytes(8);
    uint64_t v;
    std::memcpy(&v, b.data(), 8);
    return int64_t(AConvert ? TIdStack::NetworkToHost(v) : v);
}

void TIdIOHandler::ReadToStream(TStream& AStream, int64_t AByteCount, bool AReadUntilDisconnect) {
    if (AByteCount == -1 && !AReadUntilDisconnect) AByteCount = FLargeStream ? ReadInt64() : ReadInt32();
    if (AByteCount >= 0) {
        int64_t want = AStream.Position() + AByteCount;
        if (AStream.Size() < want) {
            int64_t pos = AStream.Position();
            AStream.SetSize(want);
            AStream.SetPosition(pos);
        }
    }
    BeginWork(wmRead, std::max<int64_t>(AByteCount, 0));
    TIdScopeExit end([this] { EndWork(wmRead); });
    std::string chunk;
    auto take = [&](int ACount) {
        FInputBuffer.ExtractToBytes(chunk, ACount, false);
        AStream.WriteString(chunk);
    };
    int64_t left = AByteCount;
    int buffered = FInputBuffer.Size();
    if (buffered > 0) {
        int n = left >= 0 ? int(std::min<int64_t>(left, buffered)) : buffered;
        take(n);
        if (left >= 0) left -= n;
    }
    while (left != 0) {
        try {
            if (left > 0) {
                int n = int(std::min<int64_t>(left, FRecvBufferSize));
                ReadExactBytes(chunk, n, false);
                AStream.WriteString(chunk);
                left -= n;
            } else {
                ReadExactBytes(chunk, -1, false);
                AStream.WriteString(chunk);
            }
        } catch (const EIdConnClosedGracefully&) {
            if (!AReadUntilDisconnect) throw;
            if (!InputBufferIsEmpty()) take(-1);
            break;
        }
    }
    if (AStream.Size() > AStream.Position()) AStream.SetSize(AStream.Position());
}

std::string TIdIOHandler::ReadAll() {
    try {
        if (IsConnected())
            while (FillInput(false, 250, false) != 0) {
            }
    } catch (...) {  // the end of the peer's data, however it comes
    }
    return FInputBuffer.Extract(-1);
}

// ---- Writing ------------------------------------------------------------

void TIdIOHandler::WriteText(std::string_view AText) {
    if (!AText.empty()) SendBytes(std::string(AText));
}

void TIdIOHandler::WriteLine(std::string_view AText) {
    std::string line;
    line.reserve(AText.size() + 2);
    line.append(AText);
    line += "\r\n";
    WriteText(line);
}

void TIdIOHandler::WriteLines(const TStrings& ALines, bool AWriteLinesCount) {
    auto writeAll = [&] {
        if (AWriteLinesCount) WriteInt32(ALines.Count());
        for (auto& l : ALines) WriteLine(l);
    };
    if (WriteBufferOpen()) return writeAll();
    OpenWriteBuffer(-1);
    // After a failure the first error goes on, not the close's.
    TIdScopeExit close([this] { CloseWriteBuffer(); });
    writeAll();
}

void TIdIOHandler::WriteDotStuffedLines(const TStrings& ALines, bool AWriteTerm) {
    for (auto& l : ALines) {
        if (!l.empty() && l[0] == '.')
            WriteLine("." + l);
        else
            WriteLine(l);
    }
    if (AWriteTerm) WriteLine(".");
}

void TIdIOHandler::WriteChar(char AValue) {
    SendBytes(std::string(1, AValue));
}

void TIdIOHandler::WriteInt32(int32_t AValue, bool AConvert) {
    uint32_t v = AConvert ? TIdStack::HostToNetwork(uint32_t(AValue)) : uint32_t(AValue);
    SendBytes(std::string(reinterpret_cast<const char*>(&v), 4));
}

void TIdIOHandler::WriteInt64(int64_t AValue, bool AConvert) {
    uint64_t v = AConvert ? TIdStack::HostToNetwork(uint64_t(AValue)) : uint64_t(AValue);
    SendBytes(std::string(reinterpret_cast<const char*>(&v), 8));
}

void TIdIOHandler::WriteFromStream(TStream& AStream, int64_t ASize, bool AWriteByteCount) {
    int64_t size;
    if (ASize < 0) {
        size = AStream.Size() - AStream.Position();
    } else if (ASize == 0) {
        AStream.SetPosition(0);
        size = AStream.Size();
    } else {
        size = ASize;
    }
    if (size > 2147483647 && !FLargeStream) throw EIdIOHandlerRequiresLargeStream();
    if (AWriteByteCount) {
        if (FLargeStream)
            WriteInt64(size);
        else
            WriteInt32(int32_t(size));
    }
    BeginWork(wmWrite, size);
    TIdScopeExit end([this] { EndWork(wmWrite); });
    std::string buf;
    while (size > 0) {
        buf.resize(std::size_t(std::min<int64_t>(size, FSendBufferSize)));
        std::size_t n = AStream.Read(buf.data(), buf.size());
        if (n == 0) throw EIdNoDataToRead();
        buf.resize(n);
        SendBytes(buf);
        size -= int64_t(n);
    }
}

int64_t TIdIOHandler::WriteFileContents(const std::string& AFileName) {
    if (AFileName.empty() || access(AFileName.c_str(), F_OK) != 0)
        throw EIdFileNotFound("File \"" + AFileName + "\" not found");
    TFileStream f(AFileName, fmOpenRead | fmShareDenyWrite);
    int64_t size = f.Size();
    WriteFromStream(f, 0);
    return size;
}

void TIdIOHandler::OpenWriteBuffer(int AThreshold) {
    if (FWriteBuffer)
        FWriteBuffer->Clear();
    else
        FWriteBuffer = std::make_unique<TIdBuffer>();
    FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::FlushWriteBuffer(int AByteCount) {
    if (!FWriteBuffer || FWriteBuffer->Size() == 0) return;
    int n = AByteCount < 0 ? FWriteBuffer->Size() : std::min(AByteCount, FWriteBuffer->Size());
    SendNow(FWriteBuffer->Extract(n));
}

void TIdIOHandler::CloseWriteBuffer() {
    if (!FWriteBuffer) return;
    TIdScopeExit drop([this] { FWriteBuffer.reset(); });
    FlushWriteBuffer();
}

void TIdIOHandler::ClearWriteBuffer() {
    if (FWriteBuffer) FWriteBuffer->Clear();
}

void TIdIOHandler::CancelWriteBuffer() {
    FWriteBuffer.reset();
}

void TIdIOHandler::SendBytes(const std::string& ABytes) {
    if (ABytes.empty()) return;
    if (!FWriteBuffer) return SendNow(ABytes);
    FWriteBuffer->Write(ABytes);
    while (FWriteBuffer && FWriteBufferThreshold > 0 && FWriteBuffer->Size() >= FWriteBufferThreshold)
        FlushWriteBuffer(FWriteBufferThreshold);
}

int TIdIOHandler::WithinDeadline(int AMs) const {
    if (FDeadline == IdNoDeadline) return AMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return 0;
    // Rounded up, so a wait never ends just before the deadline it is cut to.
    const int64_t ms = std::min<int64_t>(left + 1, 2147483647);
    return AMs < 0 ? int(ms) : int(std::min<int64_t>(AMs, ms));
}

int TIdIOHandler::SendWaitLeft() const {
    // Outside SendNow (a handshake's writes): each wait gets the limits anew.
    if (FSendUntil == IdNoDeadline) return WithinDeadline(FSendTimeout > 0 ? FSendTimeout : -1);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(FSendUntil - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : int(std::min<int64_t>(left, 2147483647));
}

void TIdIOHandler::SendNow(std::string ABytes) {
    if (FAborted) throw EIdConnectionAborted();
    CheckPeerClosed(true, true);
    // The whole send counts, not each wait for room in it.
    FSendUntil = FDeadline;
    if (FSendTimeout > 0)
        FSendUntil =
            std::min(FSendUntil, std::chrono::steady_clock::now() + std::chrono::milliseconds(FSendTimeout));
    TIdScopeExit done([this] { FSendUntil = IdNoDeadline; });
    if (FIntercept) FIntercept->SendHook(ABytes);
    WriteDirect(ABytes);
}
