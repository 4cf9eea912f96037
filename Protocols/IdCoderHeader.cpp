#include "Protocols/IdCoderHeader.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/IdCharset.h"
#include "Platform/IdGlobal.h"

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

constexpr int Base64Value(char c) {
    return (c >= 'A' && c <= 'Z')   ? c - 'A'
           : (c >= 'a' && c <= 'z') ? c - 'a' + 26
           : (c >= '0' && c <= '9') ? c - '0' + 52
           : c == '+'               ? 62
           : c == '/'               ? 63
                                    : -1;
}

// "_" is a blank, "=XX" a byte; an "=" without two hex digits makes the word undecodable.
bool DecodeQ(std::string_view AText, std::string& AOut) {
    AOut.clear();
    AOut.reserve(AText.size());
    for (std::size_t j = 0; j < AText.size(); ++j) {
        const char c = AText[j];
        if (c == '_') {
            AOut += ' ';
        } else if (c == '=') {
            const int hi = j + 2 < AText.size() ? HexValue(AText[j + 1]) : -1;
            const int lo = j + 2 < AText.size() ? HexValue(AText[j + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            AOut += static_cast<char>(hi * 16 + lo);
            j += 2;
        } else {
            AOut += c;
        }
    }
    return true;
}

// Base64 with optional "=" padding; a last group of two or three characters
// without padding still gives its bytes. Anything outside the alphabet, or
// padding that is not at the end, makes the word undecodable.
bool DecodeB(std::string_view AText, std::string& AOut) {
    AOut.clear();
    AOut.reserve(AText.size() / 4 * 3 + 2);
    std::size_t end = AText.size();
    int pad = 0;
    while (end > 0 && AText[end - 1] == '=' && pad < 2) {
        --end;
        ++pad;
    }
    uint32_t acc = 0;
    int bits = 0;
    for (std::size_t j = 0; j < end; ++j) {
        const int v = Base64Value(AText[j]);
        if (v < 0) return false;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            AOut += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // One character alone in the last group carries no whole byte.
    if (end % 4 == 1) return false;
    if (pad > 0 && (end + std::size_t(pad)) % 4 != 0) return false;
    return true;
}

// An encoded word found in the header: where it lies, its charset without an
// RFC 2231 language suffix, and its bytes when the encoding could be undone.
struct TWord {
    std::size_t Start = 0, End = 0;  // [Start, End) covers "=?" ... "?="
    std::string_view Charset;
    std::string Bytes;
    bool Decodable = false;
    std::string Text;  // UTF-8 when Converted
    bool Converted = false;
};

// Converters of one call, by charset name: a header seldom names more than a few.
class TConverters {
public:
    Id::TIdCharsetConverter& For(std::string_view ACharset) {
        for (auto& [name, conv] : FItems)
            if (Id::TextIsSame(name, ACharset)) return *conv;
        if (FItems.size() >= 8) FItems.erase(FItems.begin());
        FItems.emplace_back(std::string(ACharset), std::make_unique<Id::TIdCharsetConverter>(ACharset));
        return *FItems.back().second;
    }

private:
    std::vector<std::pair<std::string, std::unique_ptr<Id::TIdCharsetConverter>>> FItems;
};

// Adjacent encoded words (only white space between them) are converted
// together per charset, so that a character split across two words still
// comes out whole; a run that does not convert is tried word by word.
void ConvertAdjacent(std::vector<TWord>& AWords, TConverters& AConverters) {
    std::string joined;
    std::size_t i = 0;
    while (i < AWords.size()) {
        if (!AWords[i].Decodable) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < AWords.size() && AWords[j].Decodable &&
               Id::TextIsSame(AWords[j].Charset, AWords[i].Charset))
            ++j;
        Id::TIdCharsetConverter& conv = AConverters.For(AWords[i].Charset);
        if (conv.Known()) {
            joined.clear();
            for (std::size_t k = i; k < j; ++k) joined += AWords[k].Bytes;
            if (conv.Convert(joined, AWords[i].Text)) {
                AWords[i].Converted = true;
                for (std::size_t k = i + 1; k < j; ++k) AWords[k].Converted = true;  // text carried by word i
            } else if (j - i > 1) {
                for (std::size_t k = i; k < j; ++k)
                    AWords[k].Converted = conv.Convert(AWords[k].Bytes, AWords[k].Text);
            }
        }
        i = j;
    }
}

}  // namespace

std::string DecodeHeaderWords(std::string_view AHeader) {
    const std::string_view h = AHeader;
    const std::size_t n = h.size();
    std::string result;
    result.reserve(n);
    TConverters converters;
    std::vector<TWord> group;  // adjacent words not yet written
    std::size_t copied = 0;    // h before this is in result or in group

    // Writes the group: decoded words joined without the white space between
    // them; an undecodable word stays as written, with the white space around it.
    auto flush = [&] {
        if (group.empty()) return;
        ConvertAdjacent(group, converters);
        for (std::size_t k = 0; k < group.size(); ++k) {
            const TWord& w = group[k];
            if (k > 0 && (!w.Converted || !group[k - 1].Converted))
                result.append(h.substr(group[k - 1].End, w.Start - group[k - 1].End));
            if (w.Converted)
                result += w.Text;
            else
                result.append(h.substr(w.Start, w.End - w.Start));
        }
        group.clear();
    };

    // The end of an encoded text is the first "?=" after it, unless white space
    // comes first. Starts only move forward, so one search result serves every
    // start before it: the scan stays linear however many "=?" the value holds.
    std::size_t stopFrom = 0, stopAt = 0;  // a search from stopFrom found stopAt
    bool haveStop = false;
    auto textStop = [&](std::size_t AFrom) {
        if (haveStop && AFrom >= stopFrom && AFrom <= stopAt) return stopAt;
        std::size_t k = AFrom;
        while (k < n && !IsWhite(h[k]) && !(h[k] == '?' && k + 1 < n && h[k + 1] == '=')) ++k;
        stopFrom = AFrom;
        stopAt = k;
        haveStop = true;
        return k;
    };

    std::size_t s = h.find("=?");
    while (s != std::string_view::npos) {
        // "=?" charset "?" letter "?" text "?=", no white space anywhere.
        std::size_t q1 = s + 2;
        while (q1 < n && h[q1] != '?' && !IsWhite(h[q1])) ++q1;
        bool valid = q1 < n && h[q1] == '?' && q1 > s + 2 && q1 + 2 < n && h[q1 + 2] == '?';
        const char letter = valid ? h[q1 + 1] : '\0';
        valid = valid && (letter == 'Q' || letter == 'q' || letter == 'B' || letter == 'b');
        std::size_t close = valid ? textStop(q1 + 3) : 0;
        valid = valid && close < n && h[close] == '?';
        if (!valid) {
            s = h.find("=?", s + 1);
            continue;
        }
        TWord w;
        w.Start = s;
        w.End = close + 2;
        w.Charset = h.substr(s + 2, q1 - s - 2);
        w.Charset = w.Charset.substr(0, w.Charset.find('*'));  // RFC 2231 language suffix
        const std::string_view text = h.substr(q1 + 3, close - q1 - 3);
        w.Decodable = letter == 'Q' || letter == 'q' ? DecodeQ(text, w.Bytes) : DecodeB(text, w.Bytes);

        const std::string_view gap = h.substr(copied, s - copied);
        if (group.empty() || !std::all_of(gap.begin(), gap.end(), IsWhite)) {
            flush();
            result.append(gap);
        }
        group.push_back(std::move(w));
        copied = close + 2;
        s = h.find("=?", copied);
    }
    flush();
    result.append(h.substr(copied));
    result.erase(std::remove(result.begin(), result.end(), '\0'), result.end());
    return result;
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
