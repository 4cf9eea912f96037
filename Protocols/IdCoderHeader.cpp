#include "Protocols/IdCoderHeader.h"

#include <algorithm>

#include "Platform/IdGlobal.h"
#include "Platform/IdSysUtils.h"
#include "Protocols/IdCoderMIME.h"

namespace {

inline bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr int HexValue(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                    : -1;
}

// The leftmost start of an encoded word with a charset we decode, from AFrom.
std::size_t FindWordStart(const std::string& AText, std::size_t AFrom) {
    std::size_t best = std::string::npos;
    for (std::string_view prefix : {"=?ISO", "=?WINDOWS", "=?KOI8"})
        best = std::min(best, Id::TextPos(prefix, AText, AFrom));
    return best;
}

std::string DecodeQ(std::string_view AText) {
    std::string r;
    r.reserve(AText.size());
    for (std::size_t j = 0; j < AText.size(); ++j) {
        char c = AText[j];
        if (c == '_') {
            r += ' ';
        } else if (c == '=' && j + 3 <= AText.size()) {
            int hi = HexValue(AText[j + 1]), lo = HexValue(AText[j + 2]);
            if (hi < 0 || lo < 0) {
                std::string digits(1, '$');
                digits += AText.substr(j + 1, 2);
                throw EConvertError::InvalidInteger(digits);
            }
            r += static_cast<char>(hi * 16 + lo);
            j += 2;
        } else {
            r += c;
        }
    }
    return r;
}

}  // namespace

std::string DecodeHeaderWords(std::string_view AHeader) {
    std::string h(AHeader);
    TIdDecoderMIMELineByLine base64;
    bool haveEnd = false;
    std::size_t end = 0;  // where the last decoded word's text ended

    std::size_t s = FindWordStart(h, 0);
    while (s != std::string::npos) {
        std::size_t q1 = s + 5 <= h.size() ? h.find('?', s + 5) : std::string::npos;
        std::size_t q2 = q1 == std::string::npos ? q1 : h.find('?', q1 + 1);
        std::size_t close = q2 == std::string::npos ? q2 : h.find("?=", q2 + 1);
        bool valid = close != std::string::npos &&
                     std::none_of(h.begin() + std::ptrdiff_t(s), h.begin() + std::ptrdiff_t(close), IsWhite);
        if (!valid) {
            haveEnd = false;
            s = FindWordStart(h, s + 1);
            continue;
        }
        std::string charset = h.substr(s + 2, q1 - s - 2);
        char letter = h[q1 + 1];
        std::string_view text = std::string_view(h).substr(q2 + 1, close - q2 - 1);

        std::string decoded;
        if (letter == 'Q' || letter == 'q') {
            decoded = DecodeQ(text);
        } else {
            base64.Clear();
            decoded = base64.DecodeToText(text);
        }
        if (Id::TextIsSame(charset, "ISO-2022-JP")) decoded = JisToShiftJis(decoded);

        // Adjacent encoded words are joined without the white space between them.
        if (haveEnd && std::all_of(h.begin() + std::ptrdiff_t(end), h.begin() + std::ptrdiff_t(s), IsWhite)) {
            h.erase(end, s - end);
            close -= s - end;
            s = end;
        }
        h.replace(s, close + 2 - s, decoded);
        end = s + decoded.size();
        haveEnd = true;
        // Go on after the decoded text, so that decoded text is never decoded again.
        s = FindWordStart(h, end);
    }
    h.erase(std::remove(h.begin(), h.end(), '\0'), h.end());
    return h;
}

std::string JisToShiftJis(std::string_view AText) {
    std::string r;
    r.reserve(AText.size());
    bool doubleByte = false;
    std::size_t i = 0;
    const std::size_t n = AText.size();
    while (i < n) {
        if (AText[i] == '\x1b' && i + 2 < n) {
            if (AText[i + 1] == '$' && AText[i + 2] == 'B')
                doubleByte = true;
            else if (AText[i + 1] == '(' && AText[i + 2] == 'B')
                doubleByte = false;
            i += 3;
            continue;
        }
        if (!doubleByte) {
            r += AText[i++];
            continue;
        }
        if (i + 1 >= n) break;  // half a pair at the end
        int j1 = static_cast<unsigned char>(AText[i]);
        int j2 = static_cast<unsigned char>(AText[i + 1]);
        int s1 = ((j1 - 1) >> 1) + (j1 <= 94 ? 113 : 177);  // >> rounds down, also for j1 = 0
        int s2 = (j1 % 2 == 0) ? j2 + 126 : (j2 <= 95 ? j2 + 31 : j2 + 32);
        r += static_cast<char>(s1 & 0xFF);
        r += static_cast<char>(s2 & 0xFF);
        i += 2;
    }
    return r;
}
