#include "app/StatusConsole.h"

#include <chrono>

std::vector<std::string> WrapStatusLine(std::string_view ALine, int AColumns) {
    const std::size_t cols = AColumns < 1 ? 1 : std::size_t(AColumns);
    std::vector<std::string> rows;
    std::string cur;
    auto push = [&] {
        while (!cur.empty() && cur.back() == ' ') cur.pop_back();
        rows.push_back(std::move(cur));
        cur.clear();
    };
    auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; };
    std::size_t i = 0;
    while (i < ALine.size()) {
        std::size_t j = i;
        if (isBlank(ALine[i])) {
            while (j < ALine.size() && isBlank(ALine[j])) ++j;
            std::size_t n = j - i;
            if (cur.size() + n <= cols)
                cur.append(n, ' ');
            else
                push();  // blanks that overflow hang at the row's end
        } else {
            while (j < ALine.size() && !isBlank(ALine[j])) ++j;
            std::string_view word = ALine.substr(i, j - i);
            if (cur.size() + word.size() > cols) {
                if (!cur.empty()) push();
                while (word.size() > cols) {
                    cur.assign(word.substr(0, cols));
                    push();
                    word.remove_prefix(cols);
                }
            }
            cur.append(word);
        }
        i = j;
    }
    if (!cur.empty() || rows.empty()) push();
    return rows;
}

std::string DateTimeToStr(const std::tm& ALocal, int AMilliseconds) {
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, "%x", &ALocal);
    std::string r(buf, n);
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
