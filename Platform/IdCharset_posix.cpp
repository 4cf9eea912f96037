/*
 * Converts bytes in a named charset to UTF-8. A converter checks the name and maps mail aliases to
 * iconv spellings. It handles UTF-8 and ASCII itself by checking the bytes, and leaves every other
 * charset to an iconv handle that is opened once and reset at each Convert. Utf8SequenceLength
 * underlies IsUtf8, and BytesToUtf8 tries the bytes as UTF-8, then in the given charset, then
 * through a windows-1252 table.
 */
#include "Platform/IdCharset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace Id {

namespace {

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool SameName(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (std::size_t i = 0; i < A.size(); ++i)
        if (UpperAscii(A[i]) != UpperAscii(B[i])) return false;
    return true;
}

// A charset name is a MIME token; anything else (a "/" above all, which would
// hand iconv a suffix such as "//IGNORE") is refused.
bool IsCharsetName(std::string_view AName) {
    if (AName.empty() || AName.size() > 64) return false;
    for (char c : AName) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.' || c == ':' || c == '+';
        if (!ok) return false;
    }
    return true;
}

// Names mail software writes that iconv spells differently, and labels that
// mail uses for a superset of what they name.
std::string_view IconvName(std::string_view AName) {
    struct Alias {
        std::string_view Mail, Iconv;
    };
    // Matching is case-insensitive through SameName, so "gb2312" and "x-gbk" both open GB18030.
    static constexpr Alias kAliases[] = {
        {"GB2312", "GB18030"},       {"GBK", "GB18030"},         {"X-GBK", "GB18030"},
        {"KS_C_5601-1987", "CP949"}, {"KS_C_5601", "CP949"},     {"ISO-8859-8-I", "ISO-8859-8"},
        {"X-SJIS", "SHIFT_JIS"},     {"SHIFT-JIS", "SHIFT_JIS"}, {"X-MAC-ROMAN", "MACINTOSH"},
        {"UTF8", "UTF-8"},
    };
    for (const Alias& a : kAliases)
        if (SameName(AName, a.Mail)) return a.Iconv;
    return AName;
}

// Encodes at most three bytes. Callers pass only byte values and table entries below 0x10000; for
// example, 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& AOut, uint32_t ACode) {
    if (ACode < 0x80) {
        AOut += char(ACode);
    } else if (ACode < 0x800) {
        AOut += char(0xC0 | (ACode >> 6));
        AOut += char(0x80 | (ACode & 0x3F));
    } else {
        AOut += char(0xE0 | (ACode >> 12));
        AOut += char(0x80 | ((ACode >> 6) & 0x3F));
        AOut += char(0x80 | (ACode & 0x3F));
    }
}

}  // namespace

TIdCharsetConverter::TIdCharsetConverter(std::string_view ACharset) {
    // An invalid name leaves FKind at kUnknown with no handle, so Convert returns false.
    if (!IsCharsetName(ACharset)) return;
    const std::string_view name = IconvName(ACharset);
    if (SameName(name, "UTF-8")) {
        FKind = kUtf8;
    } else if (SameName(name, "US-ASCII") || SameName(name, "ASCII")) {
        FKind = kAscii;
    } else {
        iconv_t h = iconv_open("UTF-8", std::string(name).c_str());
        // iconv_open reports an unknown charset as (iconv_t)-1; the converter then stays unknown,
        // and the destructor closes nothing.
        if (h == reinterpret_cast<iconv_t>(-1)) return;
        FHandle = h;
        FKind = kIconv;
    }
}

TIdCharsetConverter::~TIdCharsetConverter() {
    if (FKind == kIconv) iconv_close(static_cast<iconv_t>(FHandle));
}

bool TIdCharsetConverter::Convert(std::string_view ABytes, std::string& AResult) {
    AResult.clear();
    switch (FKind) {
        case kUnknown:
            return false;
        case kUtf8:
            if (!IsUtf8(ABytes)) return false;
            AResult = ABytes;
            return true;
        case kAscii:
            for (char c : ABytes)
                if (static_cast<unsigned char>(c) >= 0x80) return false;
            AResult = ABytes;
            return true;
        case kIconv:
            break;
    }
    iconv_t h = static_cast<iconv_t>(FHandle);
    // Resets the conversion state so that whatever an earlier failed call left does not affect
    // this text.
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(ABytes.data());
    std::size_t inLeft = ABytes.size();
    char buf[4096];
    while (inLeft > 0) {
        char* out = buf;
        std::size_t outLeft = sizeof buf;
        // iconv advances in and out and lowers both counts. E2BIG means the 4096-byte buffer
        // filled; its contents are appended and the loop runs again with a fresh buffer.
        std::size_t r = iconv(h, &in, &inLeft, &out, &outLeft);
        AResult.append(buf, sizeof buf - outLeft);
        // EILSEQ, or EINVAL for a sequence cut off at the end: not text of that charset.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            AResult.clear();
            return false;
        }
    }
    // Back to the initial shift state (ISO-2022-JP and the like).
    for (;;) {
        char* out = buf;
        std::size_t outLeft = sizeof buf;
        std::size_t r = iconv(h, nullptr, nullptr, &out, &outLeft);
        AResult.append(buf, sizeof buf - outLeft);
        if (r != static_cast<std::size_t>(-1)) return true;
        if (errno != E2BIG) {
            AResult.clear();
            return false;
        }
    }
}

bool CharsetToUtf8(std::string_view ACharset, std::string_view ABytes, std::string& AResult) {
    TIdCharsetConverter conv(ACharset);
    return conv.Convert(ABytes, AResult);
}

std::size_t Utf8SequenceLength(std::string_view AText, std::size_t AAt) {
    // AAt must be below AText.size(). Bytes are read unsigned so that comparisons against 0x80 and
    // above work.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(AText[i]); };
    const unsigned char c = b(AAt);
    if (c < 0x80) return 1;
    std::size_t n;
    uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 to FF could only start
    // values above U+10FFFF, so they fall to the else branch together with the continuation bytes
    // 80 to BF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text returns 0 instead of reading past it.
    if (AText.size() - AAt < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(AAt + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(AAt + i) & 0x3F);
    }
    // Three-byte overlongs (E0 80 80 gives 0) and surrogates D800 to DFFF are refused. Four-byte
    // values must lie in 10000 to 10FFFF; for example, F4 90 80 80 gives 110000 and is refused.
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return n;
}

bool IsUtf8(std::string_view AText) {
    for (std::size_t i = 0; i < AText.size();) {
        const std::size_t n = Utf8SequenceLength(AText, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string BytesToUtf8(std::string_view ABytes, std::string_view ACharset) {
    // Checking UTF-8 first means that pure ASCII, or text already in UTF-8, is returned as it is,
    // whatever charset is named.
    if (IsUtf8(ABytes)) return std::string(ABytes);
    std::string r;
    // An empty or unusable charset, or bytes that are invalid in it, falls through to the table.
    if (!ACharset.empty() && CharsetToUtf8(ACharset, ABytes, r)) return r;
    // windows-1252 by table: it never fails, and the five bytes the code page
    // leaves undefined keep their ISO-8859-1 meaning.
    static constexpr uint16_t k80[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    r.clear();
    r.reserve(ABytes.size() * 2);
    for (char ch : ABytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Only 80 to 9F go through the table. A0 to FF map to the same code points; for example,
        // E9 becomes U+00E9, written C3 A9.
        AppendUtf8(r, c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c);
    }
    return r;
}

}  // namespace Id
