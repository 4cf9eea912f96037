#pragma once
// Character-set conversion to UTF-8 for text that names its charset (encoded
// header words, extended parameters, part charsets).
#include <cstddef>
#include <string>
#include <string_view>

namespace Id {

// A converter from one named charset to UTF-8, reusable for many texts.
// ACharset is a MIME charset name in any case ("utf-8", "ISO-8859-2",
// "windows-1251", "KOI8-R", "GB2312", "Big5", "ISO-2022-JP" ...); a name that
// is no plain token or that the system does not know makes it not Known().
// One thread at a time.
class TIdCharsetConverter {
public:
    explicit TIdCharsetConverter(std::string_view ACharset);
    ~TIdCharsetConverter();
    TIdCharsetConverter(const TIdCharsetConverter&) = delete;
    TIdCharsetConverter& operator=(const TIdCharsetConverter&) = delete;

    bool Known() const { return FKind != kUnknown; }
    // ABytes as UTF-8 in AResult; false, with AResult emptied, when the
    // charset is unknown or the bytes are not complete, valid text in it.
    // Each call starts in the charset's initial state.
    bool Convert(std::string_view ABytes, std::string& AResult);

private:
    enum { kUnknown, kUtf8, kAscii, kIconv } FKind = kUnknown;
    void* FHandle = nullptr;
};

// One conversion with a converter of its own (see TIdCharsetConverter).
bool CharsetToUtf8(std::string_view ACharset, std::string_view ABytes, std::string& AResult);

// Length of the well-formed UTF-8 sequence at AText[AAt] (1 for ASCII), 0
// when there is none there (no overlong forms, no surrogates, nothing above
// U+10FFFF, not cut off by the end).
std::size_t Utf8SequenceLength(std::string_view AText, std::size_t AAt);

// True when AText is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsUtf8(std::string_view AText);

// Bytes of unknown charset as UTF-8: unchanged when they are UTF-8 already,
// else converted from ACharset when that works, else from windows-1252 by
// table (the five bytes it leaves undefined keep their ISO-8859-1 meaning).
// Never fails.
std::string BytesToUtf8(std::string_view ABytes, std::string_view ACharset = {});

}  // namespace Id
