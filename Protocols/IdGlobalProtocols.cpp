/*
 * Implements the message model's text helpers: folding header text at break characters outside
 * quotes, splitting a header value's ";"-separated parameters, joining RFC 2231 extended
 * parameters into UTF-8, and naming and creating temporary files. Parameter handling has two
 * layers. ParseHeaderParams turns text into ordered name/value pairs, and HeaderParam,
 * FindHeaderParam and ExtendedHeaderParam then look names up in that list ignoring case.
 * MakeTempFileName and CreateTempFile draw their numbers from one shared atomic counter, so
 * threads get distinct names. TIdOwnedFile deletes its path when released.
 */
#include "Protocols/IdGlobalProtocols.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "Platform/IdCharset.h"
#include "Platform/IdClock.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"

// Example with ABreak "\r\n ", ABreakChars " " and AMaxCol 4 on "ab cdef": the blank sets K=3.
// After 'c' col is 5 > 4 with K > L, so "ab " and ABreak are written and L becomes 4. The rest has
// no later break char, giving "ab \r\n cdef".
std::string WrapHeaderText(std::string_view AText, std::string_view ABreak, std::string_view ABreakChars,
                           int AMaxCol) {
    // Walks the text once with 1-based positions, as the column arithmetic is
    // defined on them: P current, L start of the pending line, K last break.
    const std::size_t len = AText.size();
    std::string result;
    result.reserve(len + len / 16);
    std::size_t P = 1, L = 1, K = 0;
    long long col = 1;
    bool inQuote = false, existingBreak = false;
    auto at = [&](std::size_t pos) { return AText[pos - 1]; };
    auto isBreakChar = [&](char c) { return ABreakChars.find(c) != std::string_view::npos; };
    while (P <= len) {
        const char ch = at(P);
        // Only ABreak's first character starts the check, which compares the whole ABreak ignoring
        // case. P then jumps to its last character and K marks it, so the text up to and including
        // the existing break is written unchanged.
        if (!ABreak.empty() && ch == ABreak[0]) {
            if (!inQuote) {
                existingBreak = Id::TextIsSame(AText.substr(P - 1, ABreak.size()), ABreak);
                if (existingBreak) {
                    P += ABreak.size() - 1;
                    K = P;
                }
            }
        } else if (isBreakChar(ch)) {
            if (!inQuote) K = P;
        } else if (ch == '"') {
            // While inside quotes, break characters never set K and the flush below never runs, so
            // a quoted string stays on one line however long.
            inQuote = !inQuote;
        }
        ++P;
        ++col;
        // A run without any break character after L (K <= L) is never split, even past AMaxCol.
        if (!inQuote && (existingBreak || (col > AMaxCol && K > L))) {
            // The new line's column count restarts with the characters already read past the break
            // point.
            col = (long long)P - (long long)K;
            if (K >= L) result.append(AText.substr(L - 1, K - L + 1));
            // Blanks and CR/LF right after the break point are only stepped over so none of them
            // becomes the next break. They still reach the output because L restarts at K + 1.
            if (ch != '"') {
                while (P <= len && (isBreakChar(at(P)) || at(P) == '\r' || at(P) == '\n')) ++P;
                if (!existingBreak && P < len) result.append(ABreak);
            }
            L = K + 1;
            existingBreak = false;
        }
    }
    // Whatever is left after the last break is written as is.
    if (L <= len) result.append(AText.substr(L - 1));
    return result;
}

namespace {

inline bool IsParamWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The position of the next ";" at or after AFrom that is not inside quotes, or the end.
std::size_t NextSemicolon(std::string_view AText, std::size_t AFrom) {
    bool quoted = false;
    for (std::size_t i = AFrom; i < AText.size(); ++i) {
        const char c = AText[i];
        // Inside quotes a backslash skips the next character, so an escaped quote does not end the
        // quoted part.
        if (quoted && c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            return i;
    }
    return AText.size();
}

std::string_view ParamName(std::string_view AParam) {
    // "CHARSET=" and "charset" both look up the name "charset".
    if (!AParam.empty() && AParam.back() == '=') AParam.remove_suffix(1);
    return AParam;
}

// "%XX" to a byte; a "%" without two hex digits stays.
std::string PercentDecode(std::string_view AText) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9')   ? c - '0'
               : (c >= 'A' && c <= 'F') ? c - 'A' + 10
               : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                        : -1;
    };
    std::string r;
    r.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        // Example: "a%20b" gives "a b", while "%G1" and a "%" near the end are copied unchanged.
        if (AText[i] == '%' && i + 2 < AText.size() && hex(AText[i + 1]) >= 0 && hex(AText[i + 2]) >= 0) {
            r += static_cast<char>(hex(AText[i + 1]) * 16 + hex(AText[i + 2]));
            i += 2;
        } else {
            r += AText[i];
        }
    }
    return r;
}

}  // namespace

std::vector<TIdHeaderParam> ParseHeaderParams(std::string_view AText) {
    std::vector<TIdHeaderParam> params;
    const std::size_t n = AText.size();
    std::size_t i = 0;
    // Leading blanks and empty parameters such as ";;" are skipped.
    while (i < n) {
        while (i < n && (IsParamWhite(AText[i]) || AText[i] == ';')) ++i;
        if (i >= n) break;
        // The name stops at '=', ';', a quote or a blank, so "a b=c" yields the name "a", which
        // then has no '='.
        const std::size_t nameStart = i;
        while (i < n && AText[i] != '=' && AText[i] != ';' && AText[i] != '"' && !IsParamWhite(AText[i])) ++i;
        const std::string_view name = AText.substr(nameStart, i - nameStart);
        // Blanks are allowed between name and '='.
        std::size_t eq = i;
        while (eq < n && IsParamWhite(AText[eq])) ++eq;
        // Text without a name or '=' is dropped up to the next unquoted ';'. Example: "foo; a=b"
        // yields only a=b.
        if (name.empty() || eq >= n || AText[eq] != '=') {
            i = NextSemicolon(AText, i);
            continue;
        }
        // Blanks after '=' are skipped before the value.
        i = eq + 1;
        while (i < n && IsParamWhite(AText[i])) ++i;
        TIdHeaderParam p;
        p.Name = name;
        if (i < n && AText[i] == '"') {
            for (++i; i < n && AText[i] != '"'; ++i) {
                if (AText[i] == '\\' && i + 1 < n && (AText[i + 1] == '"' || AText[i + 1] == '\\')) ++i;
                p.Value += AText[i];
            }
            // Text after the closing quote is ignored up to the next unquoted ';'. With no closing
            // quote the value runs to the end.
            i = NextSemicolon(AText, i < n ? i + 1 : n);
        } else {
            // An unquoted value ends at the first ';' with no quote handling, then is trimmed.
            const std::size_t end = std::min(AText.find(';', i), n);
            p.Value = Id::Trim(AText.substr(i, end - i));
            i = end;
        }
        params.push_back(std::move(p));
    }
    return params;
}

std::vector<TIdHeaderParam> HeaderParams(std::string_view AValue) {
    // The main value before the first unquoted ';' is not a parameter. With no ';' the list is
    // empty.
    const std::size_t semi = NextSemicolon(AValue, 0);
    if (semi >= AValue.size()) return {};
    return ParseHeaderParams(AValue.substr(semi + 1));
}

std::string FindHeaderParam(const std::vector<TIdHeaderParam>& AParams, std::string_view AParam) {
    const std::string_view name = ParamName(AParam);
    // The first match wins. An absent parameter and an empty value both return an empty string.
    for (const TIdHeaderParam& p : AParams)
        if (Id::TextIsSame(p.Name, name)) return p.Value;
    return {};
}

std::string HeaderParam(std::string_view AValue, std::string_view AParam) {
    return FindHeaderParam(HeaderParams(AValue), AParam);
}

std::string ExtendedHeaderParam(const std::vector<TIdHeaderParam>& AParams, std::string_view AName,
                                std::string_view AFallbackCharset) {
    struct Section {
        long Number;
        bool Encoded;
        const std::string* Value;
    };
    std::vector<Section> sections;
    for (const TIdHeaderParam& p : AParams) {
        const std::string_view name = p.Name;
        // Only names made of AName (ignoring case) directly followed by '*' are considered.
        if (name.size() <= AName.size() || name[AName.size()] != '*' ||
            !Id::TextIsSame(name.substr(0, AName.size()), AName))
            continue;
        std::string_view rest = name.substr(AName.size() + 1);  // after "name*"
        if (rest.empty()) {
            // Number -1 marks the plain "name*" form.
            sections.push_back({-1, true, &p.Value});  // name*=: one encoded value
            continue;
        }
        const bool encoded = rest.back() == '*';
        if (encoded) rest.remove_suffix(1);
        // Section numbers must be 1 to 6 digits, which keeps std::stol in range. Other suffixes
        // are ignored.
        if (rest.empty() || rest.size() > 6 ||
            !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        sections.push_back({std::stol(std::string(rest)), encoded, &p.Value});
    }
    if (sections.empty()) return {};
    // "name*=" stands alone; otherwise the sections in number order, the first of each number.
    auto single =
        std::find_if(sections.begin(), sections.end(), [](const Section& s) { return s.Number < 0; });
    // A plain "name*" is used alone and any numbered sections are dropped.
    if (single != sections.end()) {
        sections = {*single};
    } else {
        // A stable sort keeps equal numbers in header order, so unique keeps the first. Example:
        // name*1=b, name*0=a, name*0=c joins to "ab".
        std::stable_sort(sections.begin(), sections.end(),
                         [](const Section& a, const Section& b) { return a.Number < b.Number; });
        sections.erase(std::unique(sections.begin(), sections.end(),
                                   [](const Section& a, const Section& b) { return a.Number == b.Number; }),
                       sections.end());
    }
    std::string charset, bytes;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        std::string_view v = *sections[k].Value;
        if (!sections[k].Encoded) {
            bytes += v;
            continue;
        }
        // Only the first section in number order may carry charset'language', and only when it is
        // encoded.
        if (k == 0) {
            // charset'language'text; without both quotes the whole value is text.
            const std::size_t q1 = v.find('\'');
            // Example: "utf-8'en'a%20b" gives charset "utf-8" and text "a b". A single quote
            // leaves the whole value as text.
            const std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
                charset = v.substr(0, q1);
                v = v.substr(q2 + 1);
            }
        }
        bytes += PercentDecode(v);
    }
    std::string text;
    // When the charset is empty or its conversion fails, the bytes go through BytesToUtf8 with the
    // fallback charset.
    if (!charset.empty() && Id::CharsetToUtf8(charset, bytes, text)) return text;
    return Id::BytesToUtf8(bytes, AFallbackCharset);
}

namespace {

// Names continue from one process-wide counter instead of restarting at the
// tick count: restarting made every new name probe past all the names taken
// before it, a stat per try. The process id keeps two processes started in
// the same millisecond from walking the same names.
uint32_t NextTempNumber() {
    // The static is initialized once, on first use, and C++ makes that initialization thread-safe.
    // fetch_add gives every caller its own value until the 32-bit counter wraps.
    static std::atomic<uint32_t> next{Id::Ticks() ^ (static_cast<uint32_t>(::getpid()) << 16)};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string TempStem(std::string_view AFolder) {
    std::string folder = AFolder.empty() ? Id::TempFolder() : std::string(AFolder);
    // When the folder does not exist the bare stem is returned, which names a file relative to the
    // working directory.
    return Id::DirectoryExists(folder) ? Id::IncludeTrailingPathDelimiter(folder) + "Tarvix"
                                       : std::string("Tarvix");
}

std::string TempName(const std::string& AStem) {
    char hex[9];
    // "%08X" always prints 8 digits for a 32-bit value. The ninth byte holds the terminating NUL.
    std::snprintf(hex, sizeof hex, "%08X", NextTempNumber());
    return AStem + hex + ".tmp";
}

}  // namespace

std::string MakeTempFileName(std::string_view AFolder) {
    const std::string stem = TempStem(AFolder);
    std::string candidate;
    do candidate = TempName(stem);
    while (Id::FileExists(candidate));
    return candidate;
}

std::unique_ptr<TFileStream> CreateTempFile(std::string_view AFolder, std::string& AName) {
    const std::string stem = TempStem(AFolder);
    // Attempts run from 0 to 1000, so at most 1001 names are tried before a taken name rethrows.
    for (int attempt = 0;; ++attempt) {
        std::string name = TempName(stem);
        try {
            // AName is assigned only after the file opens, so it is untouched when this throws.
            auto file = std::make_unique<TFileStream>(name, fmCreateExclusive);
            AName = std::move(name);
            return file;
        } catch (const EIdFileOpenError&) {
            // Only a taken name is worth another try; anything else (no such
            // folder, no access, no space) fails the same way every time.
            if (attempt >= 1000 || !(Id::FileExists(name) || Id::DirectoryExists(name))) throw;
        }
    }
}

void TIdOwnedFile::Reset() noexcept {
    // An empty path means nothing is owned. The result of DeleteFile is not checked, which keeps
    // Reset noexcept for the destructor and move assignment.
    if (FPath.empty()) return;
    Id::DeleteFile(FPath);
    FPath.clear();
}
