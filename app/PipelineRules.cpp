/*
 * Pure naming and routing rules for the message pipeline, none of which keep state between calls.
 * A clock-seeded step of a linear congruential generator gives the message number V; HexForm and
 * TimeText turn V and a date-time into the stored name, and IsWorkName recognises those same
 * shapes again. Split breaks addresses apart, and RouteRecipients combines it with FolderNameOf
 * and DetachDecision to sort recipients into local folders, relayed addresses and addresses
 * without a domain. DetachedAttachmentName cleans a file name, shortens it with Utf8Prefix and
 * hands it to FreeFileName, whose only contact with the file system is the ATaken callback.
 */
#include "app/PipelineRules.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "Platform/IdFileSystem.h"
#include "Platform/IdGlobal.h"

// ADraw is at most 4294967287, so the sum fits in 32 bits before the signed cast. For example,
// draw 0 gives 1, draw 2147483647 gives -2147483648 and draw 4294967287 gives -8.
int64_t MessageNumberFromDraw(uint64_t ADraw) {
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(ADraw + 1)));
}

int64_t MessageNumberFromSeed(uint32_t ASeed) {
    // The runtime library's generator: one step of its linear congruence,
    // its 32 bits then scaled onto the range. Seeding a larger engine for a
    // single draw cost more than the rest of the name.
    const uint32_t state = ASeed * 134775813u + 1u;
    // The 64-bit product cannot overflow, and the shift scales the 32-bit state onto
    // 0..4294967287: state 0 gives 0 and state 4294967295 gives 4294967287.
    return MessageNumberFromDraw((uint64_t(state) * 4294967288ULL) >> 32);
}

int64_t DrawMessageNumber(uint32_t ASeedOffset) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The clock part runs from 0 to 86399999; adding ASeedOffset wraps modulo 2^32 because the
    // arithmetic is unsigned.
    auto seed = static_cast<uint32_t>((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000) + ASeedOffset;
    return MessageNumberFromSeed(seed);
}

std::string HexForm(int64_t V) {
    char buf[24];
    // A negative V becomes its 64-bit unsigned image, so -8 prints as FFFFFFFFFFFFFFF8; the buffer
    // holds those 16 digits and the NUL.
    std::snprintf(buf, sizeof buf, "%012" PRIX64, static_cast<uint64_t>(V));
    return buf;
}

std::string TimeText(double ADateTime, bool AKeepLeadingBlank) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.14E", ADateTime);
    const std::string_view s(buf, std::size_t(n));
    // The C library writes at least two exponent digits; the text wants four.
    const std::size_t e = s.find('E');
    // The digits start after the 'E' and its sign, so 45366.6043417014 prints as
    // "4.53666043417014E+04", has "04" padded to "0004" and becomes "4.53666043417014E+0004".
    const std::string_view digits = s.substr(e + 2);
    std::string r;
    if (AKeepLeadingBlank && s[0] != '-') r += ' ';
    r.append(s.substr(0, e + 2));
    if (digits.size() < 4) r.append(4 - digits.size(), '0');
    r.append(digits);
    return r;
}

std::string StoredName(double ADateTime, int64_t V) {
    return TimeText(ADateTime) + HexForm(V) + ".eml";
}

// Any text after a closing quote starts a new piece, and an empty piece appears between adjacent
// delimiters, so "a@@b" gives "a", "", "b".
void Split(char ADelimiter, std::string_view AText, TStrings& AList) {
    AList.Clear();
    std::size_t end = AText.find('\0');
    if (end != std::string_view::npos) AText = AText.substr(0, end);
    auto blank = [](char c) {
        return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 32;
    };
    std::size_t i = 0, n = AText.size();
    auto skipBlanks = [&] {
        while (i < n && blank(AText[i])) ++i;
    };
    skipBlanks();
    while (i < n) {
        std::string piece;
        // Inside quotes a doubled quote stands for one quote character; a quote that is never
        // closed takes the rest of the text.
        if (AText[i] == '"') {
            for (++i; i < n; ++i) {
                if (AText[i] != '"') {
                    piece += AText[i];
                } else if (i + 1 < n && AText[i + 1] == '"') {
                    piece += '"';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
        } else {
            while (i < n && AText[i] != ADelimiter && !blank(AText[i])) piece += AText[i++];
        }
        AList.Add(std::move(piece));
        skipBlanks();
        if (i < n && AText[i] == ADelimiter) {
            // Only a delimiter that is the very last byte adds a trailing empty piece: "a@" gives
            // "a", "", but "a@ " gives just "a" because the blank is skipped first.
            bool last = i + 1 == n;
            ++i;
            skipBlanks();
            if (last) AList.Add("");
        }
    }
}

std::string FolderNameOf(std::string_view ALocalPart) {
    std::string r(ALocalPart);
    for (char& c : r)
        if (c == '\0' || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    if (r.empty()) return "_";
    // A name made only of dots would mean the folder itself or its parent, whereas "..." is left
    // as it is.
    if (r == "." || r == "..") return std::string(r.size(), '_');
    return r;
}

namespace {
// The search makes one pass from left to right, so a match formed by joining the pieces around a
// removal remains: "__==" becomes "_=".
std::string RemoveAllIgnoringCase(std::string_view s, std::string_view what) {
    std::string r;
    std::size_t from = 0;
    for (std::size_t p; (p = Id::TextPos(what, s, from)) != std::string_view::npos; from = p + what.size())
        r.append(s.substr(from, p - from));
    r.append(s.substr(from));
    return r;
}
}  // namespace

std::string RemoveEncodedWordResidue(std::string_view AFilename) {
    // The order of the two passes matters: "x=_=_utfy" loses "_=" to give "x=_utfy" and then
    // "=_utf" to give "xy", while the reverse order would leave "x=_y".
    return RemoveAllIgnoringCase(RemoveAllIgnoringCase(AFilename, "_="), "=_utf");
}

std::string FreeFileName(const TNameWithMark& AName, int64_t& V, const TNameTaken& ATaken,
                         bool ACheckPdfTwin) {
    // V always runs one ahead of the last mark tried; if the base and "(1)" are taken but "(2)" is
    // free, the result uses "(2)" and V ends at 3.
    V = 1;
    std::string candidate = AName("");
    const auto twinTaken = [&](const std::string& ACandidate) {
        if (!ACheckPdfTwin) return false;
        const std::string twin = Id::ChangeFileExt(ACandidate, ".pdf");
        // A candidate that already ends in ".pdf" is its own twin, so it is checked only once.
        return twin != ACandidate && ATaken(twin);
    };
    while (ATaken(candidate) || twinTaken(candidate)) {
        candidate = AName("(" + Id::IntToStr(V) + ")");
        ++V;
    }
    return candidate;
}

std::string FreeFileName(const std::string& ABase, const std::string& AExt, int64_t& V,
                         const TNameTaken& ATaken, bool ACheckPdfTwin) {
    return FreeFileName([&](const std::string& AMark) { return ABase + AMark + AExt; }, V, ATaken,
                        ACheckPdfTwin);
}

std::string_view Utf8Prefix(std::string_view AText, std::size_t AMax) {
    if (AText.size() <= AMax) return AText;
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(AText[i]) & 0xC0) == 0x80; };
    std::size_t n = AMax;
    // A UTF-8 sequence has at most three continuation bytes; more is not UTF-8.
    while (n > 0 && AMax - n < 3 && continuation(n)) --n;
    // If the cut still falls on a continuation byte after three steps back, or at the very start,
    // the text is not UTF-8 and is cut at AMax.
    if (continuation(n)) n = AMax;
    return AText.substr(0, n);
}

std::string DetachedAttachmentName(std::string_view AFilename, int64_t& V, const TNameTaken& ATaken) {
    std::string name = RemoveEncodedWordResidue(AFilename);
    // The reader already strips folders; a name from elsewhere must not act as a path either.
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    std::string ext = Id::ExtractFileExt(name);
    const std::string hex = HexForm(V);
    // Room for H(V) and the longest "(k)" of a 64-bit counter.
    constexpr std::size_t longestMark = 21;
    // With a 12-digit hex, an extension of up to 222 bytes is kept; a longer one stays in the stem
    // and is shortened along with it.
    if (ext.size() + hex.size() + longestMark > MaxFileNameBytes) ext.clear();
    const std::string stem = name.substr(0, name.size() - ext.size());
    return FreeFileName(
        [&](const std::string& AMark) {
            // The hex string is computed from V before FreeFileName overwrites V, so every
            // candidate carries the message number: "report.pdf" with V 10 gives
            // "report00000000000A.pdf" and then "report00000000000A(1).pdf".
            const std::size_t room = MaxFileNameBytes - hex.size() - AMark.size() - ext.size();
            return std::string(Utf8Prefix(stem, room)) + hex + AMark + ext;
        },
        V, ATaken, true);
}

bool IsWorkName(std::string_view AName, std::string_view AExtension) {
    if (AName.size() < AExtension.size() || AName.substr(AName.size() - AExtension.size()) != AExtension)
        return false;
    std::string_view s = AName.substr(0, AName.size() - AExtension.size());
    auto digits = [&](std::size_t ACount, bool AHex) {
        if (s.size() < ACount) return false;
        for (std::size_t i = 0; i < ACount; ++i)
            if (!(std::isdigit(static_cast<unsigned char>(s[i])) || (AHex && s[i] >= 'A' && s[i] <= 'F')))
                return false;
        s.remove_prefix(ACount);
        return true;
    };
    auto literal = [&](char c) {
        if (s.empty() || s[0] != c) return false;
        s.remove_prefix(1);
        return true;
    };
    // This matches names such as "4.53666043417014E+0004" + "00000000000A" + ".eml"; a time text
    // written with its leading blank does not match.
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    if (!digits(1, false) || !literal('.') || !digits(14, false) || !literal('E')) return false;
    if (!literal('+') && !literal('-')) return false;
    if (!digits(4, false)) return false;
    // H(V): 12 digits at least, 16 at most.
    if (s.size() < 12 || s.size() > 16) return false;
    // The hex part accepts only 0-9 and upper-case A-F, exactly as HexForm writes it.
    return digits(s.size(), true);
}

std::vector<std::string> DetachDomainList(std::string_view ADetachDomain) {
    std::vector<std::string> domains;
    std::size_t i = 0;
    const auto separator = [](char c) {
        // Separators are the comma and bytes 1 to 32; a NUL byte is kept inside an entry.
        return c == ',' || (static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 32);
    };
    while (i < ADetachDomain.size()) {
        while (i < ADetachDomain.size() && separator(ADetachDomain[i])) ++i;
        const std::size_t from = i;
        while (i < ADetachDomain.size() && !separator(ADetachDomain[i])) ++i;
        if (i > from) domains.emplace_back(ADetachDomain.substr(from, i - from));
    }
    return domains;
}

bool DetachDecision(std::string_view ARelayHost, std::string_view ADomain, std::string_view ADetachDomain) {
    // With no relay host there is nowhere to relay to, so every recipient is local.
    if (Id::Trim(ARelayHost).empty()) return true;
    // An empty setting names the empty domain, as a single entry always did.
    if (Id::Trim(ADetachDomain).empty()) return ADomain.empty();
    for (const std::string& domain : DetachDomainList(ADetachDomain))
        if (ADomain == domain) return true;
    return false;
}

bool AddressHasDomain(std::string_view AAddress) {
    TStrings pieces;
    Split('@', AAddress, pieces);
    return pieces.Count() > 1 && !pieces[1].empty();
}

TRecipientRoutes RouteRecipients(const std::vector<std::string>& ARecipients, std::string_view ARelayHost,
                                 std::string_view ADetachDomain) {
    TRecipientRoutes routes;
    const bool relayHost = !Id::Trim(ARelayHost).empty();
    std::vector<std::string_view> seen;
    TStrings pieces;
    for (const std::string& address : ARecipients) {
        // Duplicates are found by exact comparison, so letter case counts; the views in seen point
        // into ARecipients, which outlives the loop.
        if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
        seen.push_back(address);
        Split('@', address, pieces);
        const std::string local = pieces.Count() > 0 ? pieces[0] : std::string();
        const std::string domain = pieces.Count() > 1 ? pieces[1] : std::string();
        // An address without a domain is set apart only when a relay host is set; without one,
        // DetachDecision makes it local.
        if (relayHost && domain.empty()) {
            routes.NoDomain.push_back(address);
        } else if (DetachDecision(ARelayHost, domain, ADetachDomain)) {
            const std::string name = FolderNameOf(local);
            auto folder = std::find_if(routes.Folders.begin(), routes.Folders.end(),
                                       [&](const TRecipientFolder& f) { return f.Name == name; });
            // A new folder is appended at the end so that folders keep the order of their first
            // recipient; "a@x" and "a@y", both local, share folder "a".
            if (folder == routes.Folders.end()) folder = routes.Folders.insert(folder, {name, {}});
            folder->Recipients.push_back(address);
            routes.Local.push_back(address);
        } else {
            routes.Outside.push_back(address);
        }
    }
    return routes;
}

bool ShowsInMessageDisplay(std::string_view AContentType, bool AIsTextPart) {
    // The lowered type must equal "text/plain" exactly, so a value that also carries parameters
    // does not match.
    return AIsTextPart && Id::LowerCase(AContentType) == "text/plain";
}
