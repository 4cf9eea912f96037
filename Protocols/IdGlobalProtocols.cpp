#include "Protocols/IdGlobalProtocols.h"

#include <cstdio>

#include "Platform/IdClock.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdGlobal.h"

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
            inQuote = !inQuote;
        }
        ++P;
        ++col;
        if (!inQuote && (existingBreak || (col > AMaxCol && K > L))) {
            col = (long long)P - (long long)K;
            if (K >= L) result.append(AText.substr(L - 1, K - L + 1));
            if (ch != '"') {
                while (P <= len && (isBreakChar(at(P)) || at(P) == '\r' || at(P) == '\n')) ++P;
                if (!existingBreak && P < len) result.append(ABreak);
            }
            L = K + 1;
            existingBreak = false;
        }
    }
    if (L <= len) result.append(AText.substr(L - 1));
    return result;
}

std::string HeaderParam(std::string_view AValue, std::string_view AParam) {
    std::size_t p = Id::TextPos(AParam, AValue);
    if (p == std::string_view::npos) return {};
    std::string_view rest = AValue.substr(p + AParam.size());
    if (!rest.empty() && rest[0] == '"') {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find(';')));
}

std::string MakeTempFileName(std::string_view AFolder) {
    std::string folder = AFolder.empty() ? Id::TempFolder() : std::string(AFolder);
    std::string stem = Id::DirectoryExists(folder) ? Id::IncludeTrailingPathDelimiter(folder) + "Tarvix"
                                                   : std::string("Tarvix");
    uint32_t n = Id::Ticks();
    std::string candidate;
    char hex[9];
    do {
        std::snprintf(hex, sizeof hex, "%08X", n);
        candidate = stem + hex + ".tmp";
        ++n;
    } while (Id::FileExists(candidate));
    return candidate;
}
