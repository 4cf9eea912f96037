/*
 * ASCII-only text helpers: case-blind comparison and search, trimming of control bytes and blanks,
 * splitting at a delimiter, integer parsing with "$"/"0x" hexadecimal, and case-sensitive
 * replacement. Every case-blind function folds through UpCase, so only 'a'..'z' and 'A'..'Z' match
 * each other, and bytes of 0x80 and above compare only as themselves.
 */
#include "Platform/IdGlobal.h"

#include <algorithm>

namespace Id {

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = UpCase(c);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = LowCase(c);
    return r;
}

bool TextIsSame(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpCase(a[i]) != UpCase(b[i])) return false;
    return true;
}

bool TextStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && TextIsSame(s.substr(0, prefix.size()), prefix);
}

bool TextEndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && TextIsSame(s.substr(s.size() - suffix.size()), suffix);
}

std::size_t TextPos(std::string_view sub, std::string_view s, std::size_t from) {
    // An empty sub is found at from itself, so long as from does not pass the end of s.
    if (sub.empty()) return from <= s.size() ? from : std::string_view::npos;
    // from is clamped to s.size(), so a start past the end gives an empty range and npos instead
    // of an iterator beyond end.
    auto it = std::search(s.begin() + std::min(from, s.size()), s.end(), sub.begin(), sub.end(),
                          [](char a, char b) { return UpCase(a) == UpCase(b); });
    return it == s.end() ? std::string_view::npos : std::size_t(it - s.begin());
}

std::string TrimLeft(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
    return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= ' ') --n;
    return std::string(s.substr(0, n));
}

std::string Trim(std::string_view s) {
    return TrimLeft(TrimRight(s));
}

std::string Fetch(std::string& s, std::string_view delim, bool ADelete, bool ACaseSensitive) {
    std::size_t p = ACaseSensitive ? s.find(delim) : TextPos(delim, s);
    // find("") would return 0 and take nothing. An empty delimiter is therefore treated as absent,
    // and the whole text is taken. For s = "a,b" and delim ",", the result is "a" and s becomes
    // "b".
    if (delim.empty()) p = std::string::npos;
    if (p == std::string::npos) {
        std::string r = s;
        if (ADelete) s.clear();
        return r;
    }
    std::string r = s.substr(0, p);
    if (ADelete) s.erase(0, p + delim.size());
    return r;
}

bool TryStrToInt(std::string_view s, int64_t& out) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size()) return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * uint64_t(base) + uint64_t(d);
        // Fails as soon as the value passes 2^62, so a result lies within ±2^62. "-$1F" reads 1
        // and then 15, giving 31 and so -31.
        if (v > (uint64_t(1) << 62)) return false;
    }
    out = neg ? -int64_t(v) : int64_t(v);
    return true;
}

int64_t StrToIntDef(std::string_view s, int64_t ADefault) {
    int64_t v;
    return TryStrToInt(s, v) ? v : ADefault;
}

std::string IntToStr(int64_t v) {
    return std::to_string(v);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string r;
    std::size_t i = 0;
    while (true) {
        std::size_t p = s.find(from, i);
        if (p == std::string_view::npos) break;
        r.append(s.substr(i, p - i));
        r.append(to);
        // The search resumes after the inserted text, so replacements are never scanned again:
        // "aaa" with "aa" → "b" gives "ba".
        i = p + from.size();
    }
    r.append(s.substr(i));
    return r;
}

}  // namespace Id
