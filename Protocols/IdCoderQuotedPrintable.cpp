#include "Protocols/IdCoderQuotedPrintable.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Hex digit value, or -1.
constexpr int HexValue(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                    : -1;
}

inline bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Collects output in a block on the stack so that the stream sees few writes.
template <class TFlush>
class TBlockWriter {
public:
    explicit TBlockWriter(TFlush AFlush) : FFlush(AFlush) {}
    void Put(char c) {
        if (FUsed == sizeof FBlock) Flush();
        FBlock[FUsed++] = c;
    }
    void Put(const char* p, std::size_t n) {
        if (n > sizeof FBlock - FUsed) {
            Flush();
            if (n >= sizeof FBlock) {
                FFlush(p, n);
                return;
            }
        }
        std::memcpy(FBlock + FUsed, p, n);
        FUsed += n;
    }
    void Flush() {
        if (FUsed) FFlush(FBlock, FUsed);
        FUsed = 0;
    }

private:
    TFlush FFlush;
    char FBlock[8192];
    std::size_t FUsed = 0;
};

}  // namespace

void TIdDecoderQuotedPrintable::Decode(std::string_view AIn, int AStartPos, int) {
    DecodeText(FromStart(AIn, AStartPos), false);
}

bool TIdDecoderQuotedPrintable::DecodeHoldingBreak(std::string_view AIn) {
    return DecodeText(AIn, true);
}

bool TIdDecoderQuotedPrintable::DecodeText(std::string_view AIn, bool AHoldBreak) {
    const std::string_view in = AIn;

    // Split off the trailing run of blanks, TABs, CR and LF; of it only the
    // CR and LF characters stay.
    std::size_t k = in.size();
    while (k > 0 && (in[k - 1] == ' ' || in[k - 1] == '\t' || IsLineEnd(in[k - 1]))) --k;
    std::string_view body = in.substr(0, k);
    std::string tail;
    for (char c : in.substr(k))
        if (IsLineEnd(c)) tail += c;
    const std::size_t n = body.size() + tail.size();
    auto at = [&](std::size_t i) { return i < body.size() ? body[i] : tail[i - body.size()]; };

    TBlockWriter out([this](const char* p, std::size_t c) { Output(p, c); });
    std::size_t i = 0;
    bool held = false;
    while (i < n) {
        if (i >= body.size()) {  // the tail holds only CR and LF
            std::string_view rest = std::string_view(tail).substr(i - body.size());
            if (AHoldBreak && rest.ends_with("\r\n")) {
                rest.remove_suffix(2);
                held = true;
            }
            out.Put(rest.data(), rest.size());
            break;
        }
        const void* eq = std::memchr(body.data() + i, '=', body.size() - i);
        if (eq == nullptr) {
            out.Put(body.data() + i, body.size() - i);
            i = body.size();
            continue;
        }
        std::size_t e = static_cast<std::size_t>(static_cast<const char*>(eq) - body.data());
        out.Put(body.data() + i, e - i);
        i = e + 1;
        int digits = 0, value = 0;
        while (digits < 2 && i < n && HexValue(at(i)) >= 0) {
            value = value * 16 + HexValue(at(i));
            ++i;
            ++digits;
        }
        if (digits == 0 || (value == 32 && i < n && IsLineEnd(at(i)))) {
            for (int skipped = 0; skipped < 2 && i < n && IsLineEnd(at(i)); ++skipped) ++i;
            if (digits > 0) {
                held = AHoldBreak && i == n;
                out.Put(" \r\n", held ? 1 : 3);
            }
        } else {
            out.Put(static_cast<char>(value));
        }
    }
    out.Flush();
    return held;
}

namespace {

enum TQPClass : uint8_t { qpLiteral, qpBlank, qpEscape, qpCR, qpLF };

constexpr std::array<uint8_t, 256> kQPClass = [] {
    std::array<uint8_t, 256> t{};
    for (std::size_t c = 0; c < 256; ++c)
        t[c] = (c >= '!' && c <= '~' && c != '=') ? qpLiteral
               : (c == ' ' || c == '\t')          ? qpBlank
               : c == '\r'                        ? qpCR
               : c == '\n'                        ? qpLF
                                                  : qpEscape;
    return t;
}();

constexpr std::size_t kSoftBreakAt = 70;
// Output per input byte is at most a held blank, an escape or a line end,
// and one soft break.
constexpr std::size_t kMaxPerByte = 8;
constexpr std::size_t kInStep = 8192;
constexpr std::size_t kFlushAt = 65536;

// The line rule as a state machine over the input, fed in pieces of any size.
class TQuotedPrintableLines {
public:
    explicit TQuotedPrintableLines(bool ABinary) : FBinary(ABinary) {}
    // Encodes ACount bytes into AOut (room for kMaxPerByte * ACount + 16
    // characters); returns the end of what was written.
    char* Encode(const unsigned char* AIn, std::size_t ACount, char* AOut) {
        const unsigned char* p = AIn;
        const unsigned char* const end = AIn + ACount;
        if (FAfterCR && p != end) {
            FAfterCR = false;
            if (*p == '\n') ++p;
        }
        char* o = AOut;
        if (FHeldCR && p != end) {
            FHeldCR = false;
            if (*p == '\n') {
                o = EndLine(o);
                ++p;
            } else {
                o = PutHeldBlank(o);
                FLineOpen = true;
                o = Escape('\r', o);
            }
        }
        while (p != end) {
            const unsigned char c = *p;
            switch (kQPClass[c]) {
                case qpLiteral:
                    o = PutHeldBlank(o);
                    FLineOpen = true;
                    if (FLength == 0 && c == '.') {
                        o = Escape(c, o);
                        ++p;
                        break;
                    }
                    do {
                        *o++ = static_cast<char>(*p++);
                        ++FLength;
                    } while (FLength < kSoftBreakAt && p != end && kQPClass[*p] == qpLiteral);
                    o = SoftBreakWhenFull(o);
                    break;
                case qpBlank:
                    o = PutHeldBlank(o);
                    FBlank = static_cast<char>(c);
                    FLineOpen = true;
                    ++p;
                    break;
                case qpEscape:
                    o = PutHeldBlank(o);
                    FLineOpen = true;
                    o = Escape(c, o);
                    ++p;
                    break;
                default:
                    if (FBinary) {
                        // Only CR LF ends a line; a lone CR or LF is content.
                        if (c == '\r' && p + 1 == end) {
                            FHeldCR = true;
                            ++p;
                            break;
                        }
                        if (c == '\r' && p[1] == '\n') {
                            o = EndLine(o);
                            p += 2;
                            break;
                        }
                        o = PutHeldBlank(o);
                        FLineOpen = true;
                        o = Escape(c, o);
                        ++p;
                        break;
                    }
                    o = EndLine(o);
                    ++p;
                    if (c == '\r') {
                        if (p == end)
                            FAfterCR = true;
                        else if (*p == '\n')
                            ++p;
                    }
                    break;
            }
        }
        return o;
    }
    // Ends the input: text after the last line end is a last line. Needs room
    // for 16 characters.
    char* Finish(char* AOut) {
        FAfterCR = false;
        if (FHeldCR) {
            FHeldCR = false;
            AOut = PutHeldBlank(AOut);
            FLineOpen = true;
            AOut = Escape('\r', AOut);
        }
        if (!FLineOpen) return AOut;
        if (!FBinary) return EndLine(AOut);
        // A file that does not end in CR LF must not gain one: its last line
        // ends in a soft break, which decodes to nothing.
        FLineOpen = false;
        if (FBlank) {
            AOut = Escape(static_cast<unsigned char>(FBlank), AOut);
            FBlank = 0;
        }
        if (FLength == 0) return AOut;  // a soft break already ends the output
        std::memcpy(AOut, "=\r\n", 3);
        FLength = 0;
        return AOut + 3;
    }

private:
    char* SoftBreakWhenFull(char* AOut) {
        if (FLength < kSoftBreakAt) return AOut;
        std::memcpy(AOut, "=\r\n", 3);
        FLength = 0;
        return AOut + 3;
    }
    char* Escape(unsigned char AByte, char* AOut) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        AOut[0] = '=';
        AOut[1] = kHex[AByte >> 4];
        AOut[2] = kHex[AByte & 15];
        FLength += 3;
        return SoftBreakWhenFull(AOut + 3);
    }
    // A blank or TAB followed by more of its line stays as it is.
    char* PutHeldBlank(char* AOut) {
        if (!FBlank) return AOut;
        *AOut++ = FBlank;
        FBlank = 0;
        ++FLength;
        return SoftBreakWhenFull(AOut);
    }
    char* EndLine(char* AOut) {
        if (FBlank) {
            AOut = Escape(static_cast<unsigned char>(FBlank), AOut);
            FBlank = 0;
        }
        std::memcpy(AOut, "\r\n", 2);
        FLength = 0;
        FLineOpen = false;
        return AOut + 2;
    }

    std::size_t FLength = 0;  // characters in the output line so far
    char FBlank = 0;          // a blank or TAB waiting for what follows it
    bool FLineOpen = false;   // the input line has a character
    bool FAfterCR = false;    // a CR ended the last piece: a first LF belongs to it
    const bool FBinary;
    bool FHeldCR = false;  // binary: a CR ended the last piece, its meaning waits for the next byte
};

// Feeds ASource from its position to its end through the line rule and hands
// the output to ASink in blocks of about kFlushAt characters.
template <class TSink>
void EncodeQuotedPrintable(TStream& ASource, TSink ASink,
                           std::size_t (*AReadUpTo)(TStream&, void*, std::size_t), bool ABinary) {
    TQuotedPrintableLines lines(ABinary);
    auto in = std::make_unique_for_overwrite<unsigned char[]>(kInStep);
    auto out = std::make_unique_for_overwrite<char[]>(kFlushAt + kInStep * kMaxPerByte + 16);
    char* o = out.get();
    for (;;) {
        const std::size_t got = AReadUpTo(ASource, in.get(), kInStep);
        o = got ? lines.Encode(in.get(), got, o) : lines.Finish(o);
        if (o - out.get() >= std::ptrdiff_t(kFlushAt) || got == 0) {
            if (o != out.get()) ASink(out.get(), std::size_t(o - out.get()));
            o = out.get();
        }
        if (got == 0) break;
    }
}

}  // namespace

std::string TIdEncoderQuotedPrintable::EncodeStream(TStream& ASource, int64_t) {
    std::string r;
    EncodeQuotedPrintable(
        ASource, [&r](const char* AData, std::size_t ACount) { r.append(AData, ACount); }, ReadUpTo, Binary);
    return r;
}

void TIdEncoderQuotedPrintable::EncodeToStream(TStream& ASource, TStream& ADest) {
    EncodeQuotedPrintable(
        ASource, [&ADest](const char* AData, std::size_t ACount) { ADest.WriteBuffer(AData, ACount); },
        ReadUpTo, Binary);
}
