/*
 * Wrapping cuts a line into one-column units, each a byte or a UTF-8 sequence as IsValidUtf8
 * decides for the whole line, then packs runs of blanks and runs of other characters into rows.
 * Escaping works byte by byte on its own, and the time stamps come from strftime in the C
 * library's locale.
 */
#include "app/StatusConsole.h"

#include <chrono>

namespace {

// Checks only the range of each lead byte and the count of continuation bytes (10xxxxxx) after it:
// C2..DF takes one, E0..EF two, F0..F4 three, and any other lead byte fails.
bool IsValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view AText) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string r;
    r.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        const auto c = static_cast<unsigned char>(AText[i]);
        if (c < 0x20 || c == 0x7f) {
            r += "\\x";
            r += digits[c >> 4];
            r += digits[c & 15];
        } else if (c == 0xc2 && i + 1 < AText.size() && static_cast<unsigned char>(AText[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(AText[i + 1]) <= 0x9f) {
            const auto c1 = static_cast<unsigned char>(AText[++i]);
            r += "\\u00";
            r += digits[c1 >> 4];
            r += digits[c1 & 15];
        } else {
            r += char(c);
        }
    }
    return r;
}

std::vector<std::string> WrapStatusLine(std::string_view ALine, int AColumns) {
    const std::size_t cols = AColumns < 1 ? 1 : std::size_t(AColumns);
    // One column per character: a UTF-8 sequence when the line is valid
    // UTF-8 (the window shows it so), one byte otherwise.
    std::vector<std::string_view> units;
    // One invalid byte anywhere makes every character count as one byte, also the well-formed
    // multibyte ones.
    const bool utf8 = IsValidUtf8(ALine);
    for (std::size_t i = 0; i < ALine.size();) {
        std::size_t j = i + 1;
        if (utf8)
            while (j < ALine.size() && (static_cast<unsigned char>(ALine[j]) & 0xC0) == 0x80) ++j;
        units.push_back(ALine.substr(i, j - i));
        i = j;
    }
    auto isBlank = [](std::string_view u) {
        return u.size() == 1 && (static_cast<unsigned char>(u[0]) <= ' ' || u[0] == '\x7f');
    };

    std::vector<std::string> rows;
    std::string cur;
    std::size_t curCols = 0;
    // Trailing spaces are dropped, one column each, so a row of only spaces becomes an empty row.
    auto push = [&] {
        while (!cur.empty() && cur.back() == ' ') {
            cur.pop_back();
            --curCols;
        }
        rows.push_back(std::move(cur));
        cur.clear();
        curCols = 0;
    };
    std::size_t i = 0;
    while (i < units.size()) {
        std::size_t j = i;
        if (isBlank(units[i])) {
            while (j < units.size() && isBlank(units[j])) ++j;
            std::size_t n = j - i;
            // A run that does not fit is dropped whole and ends the row, so the next word starts a
            // new one.
            if (curCols + n <= cols) {
                cur.append(n, ' ');
                curCols += n;
            } else {
                push();  // blanks that overflow hang at the row's end
            }
        } else {
            while (j < units.size() && !isBlank(units[j])) ++j;
            std::size_t n = j - i;
            // With 4 columns and "ab cd": "ab" and the space make 3 columns and "cd" needs 2 more,
            // so "ab" is pushed and "cd" starts the next row.
            if (curCols + n > cols && curCols > 0) push();
            for (std::size_t k = i; k < j; ++k) {
                if (curCols == cols) push();  // a word longer than a row breaks inside
                cur.append(units[k]);
                ++curCols;
            }
        }
        i = j;
    }
    // An empty ALine reaches here with no rows and gives one empty row; an empty last row after
    // others is not kept.
    if (!cur.empty() || rows.empty()) push();
    return rows;
}

std::string DateTimeToStr(const std::tm& ALocal, int AMilliseconds) {
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, "%x", &ALocal);
    std::string r(buf, n);
    // Milliseconds take part, so 00:00:00.001 still shows the time.
    if (ALocal.tm_hour == 0 && ALocal.tm_min == 0 && ALocal.tm_sec == 0 && AMilliseconds == 0) return r;
    n = std::strftime(buf, sizeof buf, "%X", &ALocal);
    r += ' ';
    r.append(buf, n);
    return r;
}

std::string NowDateTimeText() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&t, &local);
    return DateTimeToStr(local, int(ms));
}
