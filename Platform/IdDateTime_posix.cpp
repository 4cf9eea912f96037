/*
 * Converts between TDateTime and calendar fields. It counts days from 1970-01-01 with a proleptic
 * Gregorian algorithm and shifts them by the 25569 days to the runtime's epoch. The C library's
 * local-time functions supply the current local time and the zone offset at a given moment.
 */
#include <errno.h>
#include <time.h>

#include <chrono>
#include <cmath>

#include "Platform/IdDateTime.h"

namespace Id {

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpoch = 25569.0;

// Counts years from March so that the leap day ends the year. For example, 1970-01-01 gives 0, so
// TryEncodeDate yields 25569.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    // Floors the division for negative day counts so that dates before 0000-03-01 still decode.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(int64_t(yoe) + era * 400 + (m <= 2));
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& AResult) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1) return false;
    int dim = days[AMonth - 1] + (AMonth == 2 && IsLeap(AYear) ? 1 : 0);
    if (ADay > dim) return false;
    AResult = double(DaysFromCivil(AYear, unsigned(AMonth), unsigned(ADay))) + kUnixEpoch;
    return true;
}

bool TryEncodeTime(int AHour, int AMinute, int ASecond, int AMilliSecond, TDateTime& AResult) {
    if (AHour < 0 || AHour > 23 || AMinute < 0 || AMinute > 59 || ASecond < 0 || ASecond > 59 ||
        AMilliSecond < 0 || AMilliSecond > 999)
        return false;
    // Only the fraction of a day is returned: 12:00:00.000 gives 0.5.
    AResult = (AHour * 3600000.0 + AMinute * 60000.0 + ASecond * 1000.0 + AMilliSecond) / 86400000.0;
    return true;
}

void DecodeDateTime(TDateTime AValue, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMinute,
                    int& ASecond, int& AMilliSecond) {
    double days = std::floor(AValue);
    // Rounding to whole milliseconds can reach a full day. A fraction of 0.9999999999 gives
    // 86400000, which is carried into the next day.
    int64_t ms = std::llround((AValue - days) * 86400000.0);
    if (ms >= 86400000) {
        days += 1;
        ms -= 86400000;
    }
    CivilFromDays(int64_t(days - kUnixEpoch), AYear, AMonth, ADay);
    AHour = int(ms / 3600000);
    AMinute = int(ms / 60000 % 60);
    ASecond = int(ms / 1000 % 60);
    AMilliSecond = int(ms % 1000);
}

TDateTime Now() {
    auto now = std::chrono::system_clock::now();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t secs = time_t(ms / 1000);
    struct tm lt;
    // When the local zone cannot be read, the time is returned as UTC.
    if (!localtime_r(&secs, &lt)) return kUnixEpoch + double(ms) / 86400000.0;
    // tm_gmtoff is seconds east of UTC; for example, 7200 adds two hours to the UTC milliseconds.
    return kUnixEpoch + double(ms + int64_t(lt.tm_gmtoff) * 1000) / 86400000.0;
}

bool LocalOffsetAt(TDateTime AUtc, int& AMinutes) {
    // Rounds to whole seconds, the resolution localtime_r works in.
    time_t secs = time_t(std::llround((AUtc - kUnixEpoch) * 86400.0));
    struct tm lt;
    if (!localtime_r(&secs, &lt)) return false;
    AMinutes = int(lt.tm_gmtoff / 60);
    return true;
}

bool LocalOffsetOfLocal(TDateTime ALocal, int& AMinutes) {
    int y, mo, d, h, mi, sec, ms;
    DecodeDateTime(ALocal, y, mo, d, h, mi, sec, ms);
    struct tm lt = {};
    lt.tm_year = y - 1900;
    lt.tm_mon = mo - 1;
    lt.tm_mday = d;
    lt.tm_hour = h;
    lt.tm_min = mi;
    lt.tm_sec = sec;
    lt.tm_isdst = -1;  // let the zone rules decide
    errno = 0;
    time_t secs = mktime(&lt);
    // -1 is also the valid result for one second before 1970 in UTC, so only a set errno counts as
    // failure.
    if (secs == time_t(-1) && errno != 0) return false;
    struct tm back;
    // The offset is read back for the moment mktime chose, which settles wall-clock times that
    // fall in a daylight-saving gap or overlap.
    if (!localtime_r(&secs, &back)) return false;
    AMinutes = int(back.tm_gmtoff / 60);
    return true;
}

}  // namespace Id
