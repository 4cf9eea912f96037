#include "Protocols/IdCoderQuotedPrintable.h"

#include <cstring>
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
