#include "Protocols/IdGlobalProtocols.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "Platform/IdClock.h"
#include "Platform/IdFileUtils.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdStream.h"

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

namespace {

// Names continue from one process-wide counter instead of restarting at the
// tick count: restarting made every new name probe past all the names taken
// before it, a stat per try. The process id keeps two processes started in
// the same millisecond from walking the same names.
uint32_t NextTempNumber() {
    static std::atomic<uint32_t> next{Id::Ticks() ^ (static_cast<uint32_t>(::getpid()) << 16)};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string TempStem(std::string_view AFolder) {
    std::string folder = AFolder.empty() ? Id::TempFolder() : std::string(AFolder);
    return Id::DirectoryExists(folder) ? Id::IncludeTrailingPathDelimiter(folder) + "Tarvix"
                                       : std::string("Tarvix");
}

std::string TempName(const std::string& AStem) {
    char hex[9];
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
    for (int attempt = 0;; ++attempt) {
        std::string name = TempName(stem);
        try {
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
