#include "Protocols/IdCoderHeader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/IdCharset.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdLocale.h"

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

namespace {

// Full-width JIS X 0208 forms of the half-width katakana 0xA1 to 0xDF.
constexpr uint16_t kFullWidthKana[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523, 0x2525, 0x2527, 0x2529, 0x2563, 0x2565,
    0x2567, 0x2543, 0x213C, 0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F, 0x2531, 0x2533,
    0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F, 0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C,
    0x254D, 0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F, 0x2560, 0x2561, 0x2562, 0x2564,
    0x2566, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C,
};

// The voiced form of a half-width kana in JIS X 0208, 0 when it has none.
// The ka, sa, ta and ha rows voice to the next code; u voices to vu.
uint16_t VoicedKana(uint8_t AKana) {
    if ((AKana >= 0xB6 && AKana <= 0xC4) || (AKana >= 0xCA && AKana <= 0xCE))
        return kFullWidthKana[AKana - 0xA1] + 1;
    return AKana == 0xB3 ? 0x2574 : 0;
}

bool IsShiftJisTrail(uint8_t AByte) {
    return AByte >= 0x40 && AByte <= 0xFC && AByte != 0x7F;
}

// The standard arithmetic: each lead byte covers two JIS rows, the trail byte
// picks the row and the column.
uint16_t ShiftJisPairToJis(uint8_t ALead, uint8_t ATrail) {
    const int lead = ALead >= 0xE0 ? ALead - 0x40 : ALead;
    int row = (lead - 0x81) * 2 + 0x21;
    int column;
    if (ATrail >= 0x9F) {
        ++row;
        column = ATrail - 0x7E;
    } else {
        column = ATrail - (ATrail >= 0x80 ? 0x20 : 0x1F);
    }
    return uint16_t(row << 8 | column);
}

constexpr std::size_t kMaxEncodedWord = 75;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUpperHex[] = "0123456789ABCDEF";
// What a display name may not hold outside an encoded word or quotes.
constexpr std::string_view kAddressSpecials = "()[]<>:;.,@\\\"";

// The length of the UTF-8 character that starts with ALead (the text is
// known to be valid UTF-8).
std::size_t Utf8Length(char ALead) {
    const auto b = static_cast<unsigned char>(ALead);
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// One to three bytes as one base64 group, padded with "=".
void AppendBase64Group(std::string& AOut, std::string_view ABytes) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 3; ++i)
        v = v << 8 | (i < ABytes.size() ? static_cast<unsigned char>(ABytes[i]) : 0u);
    AOut += kBase64Alphabet[v >> 18 & 63];
    AOut += kBase64Alphabet[v >> 12 & 63];
    AOut += ABytes.size() > 1 ? kBase64Alphabet[v >> 6 & 63] : '=';
    AOut += ABytes.size() > 2 ? kBase64Alphabet[v & 63] : '=';
}

// How one value's runs become encoded words.
struct TWordCoding {
    std::array<bool, 256> Quoted{};  // bytes that Q writes as "=XX"
    std::string Start;               // "=?" charset "?" letter "?"
    bool Q = false;
    bool Utf8 = false;  // fold only between whole characters
};

// Writes ARun as encoded words of at most 75 characters, separated by CR LF
// and a blank. The column count includes the closing "?=" from the start; a
// word always takes at least one piece, so that an overlong charset name
// cannot stall the loop.
void AppendEncodedRun(std::string& AOut, std::string_view ARun, const TWordCoding& ACoding) {
    const std::size_t k0 = ACoding.Start.size() + 2;
    std::size_t k = k0;
    AOut += ACoding.Start;
    auto fold = [&] {
        AOut += "?=\r\n ";
        AOut += ACoding.Start;
        k = k0;
    };
    const std::size_t n = ARun.size();
    if (ACoding.Q) {
        std::string piece;
        for (std::size_t i = 0; i < n;) {
            const std::size_t len = ACoding.Utf8 ? std::min(Utf8Length(ARun[i]), n - i) : 1;
            piece.clear();
            for (std::size_t j = i; j < i + len; ++j) {
                const auto c = static_cast<unsigned char>(ARun[j]);
                if (c == ' ') {
                    piece += '_';
                } else if (ACoding.Quoted[c]) {
                    piece += '=';
                    piece += kUpperHex[c >> 4];
                    piece += kUpperHex[c & 15];
                } else {
                    piece += char(c);
                }
            }
            if (k > k0 && k + piece.size() > kMaxEncodedWord) fold();
            AOut += piece;
            k += piece.size();
            i += len;
        }
    } else if (!ACoding.Utf8) {
        for (std::size_t i = 0; i < n; i += 3) {
            if (k > k0 && k + 4 > kMaxEncodedWord) fold();
            AppendBase64Group(AOut, ARun.substr(i, 3));
            k += 4;
        }
    } else {
        // Each word carries whole characters, as many as its groups can hold.
        const std::size_t room = k0 + 4 <= kMaxEncodedWord ? (kMaxEncodedWord - k0) / 4 * 3 : 3;
        for (std::size_t i = 0; i < n;) {
            std::size_t end = std::min(i + Utf8Length(ARun[i]), n);
            while (end < n && end + Utf8Length(ARun[end]) - i <= room) end += Utf8Length(ARun[end]);
            end = std::min(end, n);
            if (i > 0) fold();
            for (std::size_t g = i; g < end; g += 3)
                AppendBase64Group(AOut, ARun.substr(g, std::min<std::size_t>(3, end - g)));
            i = end;
        }
    }
    AOut += "?=";
}

bool HasHighByte(std::string_view AText) {
    return std::any_of(AText.begin(), AText.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::size_t LongestRun(std::string_view AText) {
    std::size_t longest = 0, run = 0;
    for (char c : AText) {
        run = IsWhite(c) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

}  // namespace

std::string ShiftJisToJis(std::string_view AText) {
    std::string r;
    r.reserve(AText.size() * 2);
    bool doubleByte = false;
    auto enterDoubleByte = [&] {
        if (!doubleByte) r += "\x1b$B";
        doubleByte = true;
    };
    auto appendJis = [&](uint16_t ACode) {
        r += char(ACode >> 8);
        r += char(ACode & 0xFF);
    };
    const std::size_t n = AText.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(AText[i]);
        const auto next = i + 1 < n ? static_cast<unsigned char>(AText[i + 1]) : 0u;
        if (b < 0x80) {
            if (doubleByte) r += "\x1b(B";
            doubleByte = false;
            r += char(b);
            ++i;
        } else if (b >= 0xA1 && b <= 0xDF) {
            enterDoubleByte();
            uint16_t code = kFullWidthKana[b - 0xA1];
            const uint16_t voiced = VoicedKana(uint8_t(b));
            if (next == 0xDE && voiced != 0) {
                code = voiced;
                ++i;
            } else if (next == 0xDF && voiced >= 0x2550 && voiced <= 0x255C) {
                code = voiced + 1;
                ++i;
            }
            appendJis(code);
            ++i;
        } else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF)) {
            if (i + 1 >= n) break;  // a lead byte without its trail
            if (IsShiftJisTrail(uint8_t(next))) {
                enterDoubleByte();
                appendJis(ShiftJisPairToJis(uint8_t(b), uint8_t(next)));
            }
            i += 2;
        } else if (b >= 0xF0 && b <= 0xFC) {
            i += 2;  // user-defined area: no JIS code
        } else {
            ++i;
        }
    }
    if (doubleByte) r += "\x1b(B";
    return r;
}

std::string EncodeHeaderValue(std::string_view AValue, std::string_view ASpecials, char AHeaderEncoding,
                              TTransfer ATransferHeader, std::string_view ACharSet, std::size_t AMaxWord) {
    const bool utf8 = HasHighByte(AValue) && Id::IsUtf8(AValue);
    const std::string s =
        !utf8 && ATransferHeader == trIso2022Jp ? ShiftJisToJis(AValue) : std::string(AValue);
    if (AHeaderEncoding == '8') return s;

    std::array<bool, 256> needs{};
    for (int c = 0; c < 32; ++c) needs[c] = true;
    for (int c = 127; c < 256; ++c) needs[c] = true;
    for (char c : ASpecials) needs[static_cast<unsigned char>(c)] = true;
    // Text that reads as encoded words must not reach the reader plain.
    if (DecodeHeaderWords(AValue) != AValue) needs['='] = true;

    TWordCoding coding;
    coding.Quoted = needs;
    coding.Quoted['?'] = coding.Quoted['='] = coding.Quoted['_'] = true;
    coding.Q = AHeaderEncoding == 'Q' || AHeaderEncoding == 'q';
    coding.Utf8 = utf8;
    const char letter = coding.Q || AHeaderEncoding == 'b' ? AHeaderEncoding : 'B';
    coding.Start = "=?";
    coding.Start += utf8 ? std::string_view("UTF-8") : ACharSet;
    coding.Start += '?';
    coding.Start += letter;
    coding.Start += '?';

    std::string r;
    r.reserve(s.size() + s.size() / 2);
    constexpr std::size_t kNone = std::string::npos;
    std::size_t run = kNone;  // start of the open run of words to encode
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t white = i;
        while (i < n && IsWhite(s[i])) ++i;
        const std::size_t word = i;
        bool encode = false;
        for (; i < n && !IsWhite(s[i]); ++i) encode = encode || needs[static_cast<unsigned char>(s[i])];
        encode = encode || (AMaxWord > 0 && i - word > AMaxWord);
        if (word == n) {
            // White space at the end joins an open run, as the run closes at the end of the value.
            if (run == kNone) r.append(s, white, n - white);
        } else if (!encode) {
            if (run != kNone) AppendEncodedRun(r, std::string_view(s).substr(run, white - run), coding);
            run = kNone;
            r.append(s, white, i - white);
        } else if (run == kNone) {
            r.append(s, white, word - white);
            run = word;
        }
    }
    if (run != kNone) AppendEncodedRun(r, std::string_view(s).substr(run), coding);
    return r;
}

std::string FormatMailbox(TIdEMailAddressItem& AItem, char AHeaderEncoding, TTransfer ATransferHeader,
                          std::string_view ACharSet, bool AUseAddressForName, std::size_t AMaxWord) {
    if (AUseAddressForName && AItem.Name().empty()) AItem.SetName(AItem.Address());
    const std::string& name = AItem.Name();
    if (name.empty()) return AItem.Address();
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 32 && c <= 126; });
    // An 8-bit header cannot shorten the run, and quotes at least keep the specials harmless.
    const bool tooLong = AMaxWord > 0 && AHeaderEncoding != '8' && LongestRun(name) > AMaxWord;
    std::string r;
    if (printable && !tooLong) {
        r += '"';
        for (char c : name) {
            if (c == '\\' || c == '"') r += '\\';
            r += c;
        }
        r += '"';
    } else {
        r = EncodeHeaderValue(name, kAddressSpecials, AHeaderEncoding, ATransferHeader, ACharSet, AMaxWord);
    }
    r += " <";
    r += AItem.Address();
    r += '>';
    return r;
}

std::string FormatMailboxList(TIdEMailAddressList& AList, char AHeaderEncoding, TTransfer ATransferHeader,
                              std::string_view ACharSet, bool AUseAddressForName, std::size_t AMaxWord) {
    std::string r;
    for (int i = 0; i < AList.Count(); ++i) {
        if (i > 0) r += ", ";
        r +=
            FormatMailbox(AList[i], AHeaderEncoding, ATransferHeader, ACharSet, AUseAddressForName, AMaxWord);
    }
    return r;
}

void HeaderCodingForLocale(std::string_view ALocaleName, TTransfer& VTransferHeader, char& VHeaderEncoding,
                           std::string& VCharSet) {
    // language[_territory][.codeset][@modifier]
    const std::size_t languageEnd = ALocaleName.find_first_of("_.@");
    const std::string_view language = ALocaleName.substr(0, languageEnd);
    std::string_view territory;
    if (languageEnd != std::string_view::npos && ALocaleName[languageEnd] == '_') {
        territory = ALocaleName.substr(languageEnd + 1);
        territory = territory.substr(0, territory.find_first_of(".@"));
    }
    VTransferHeader = trEightBit;
    VHeaderEncoding = 'B';
    if (Id::TextIsSame(language, "zh")) {
        VCharSet = Id::TextIsSame(territory, "CN") ? "GB2312" : "Big5";
    } else if (Id::TextIsSame(language, "ja")) {
        VCharSet = "ISO-2022-JP";
        VTransferHeader = trIso2022Jp;
    } else if (Id::TextIsSame(language, "ko")) {
        VCharSet = "csEUCKR";
    } else if (Id::TextIsSame(language, "ru")) {
        VCharSet = "KOI8-R";
    } else if (Id::TextIsSame(language, "uk")) {
        VCharSet = "windows-1251";
    } else {
        VCharSet = "ISO-8859-1";
        VHeaderEncoding = 'Q';
    }
}

void ChooseHeaderCoding(const TIdMessage& AMsg, TTransfer& VTransferHeader, char& VHeaderEncoding,
                        std::string& VCharSet) {
    HeaderCodingForLocale(Id::StartupLocaleName(), VTransferHeader, VHeaderEncoding, VCharSet);
    if (AMsg.OnInitializeISO) AMsg.OnInitializeISO(VTransferHeader, VHeaderEncoding, VCharSet);
}
