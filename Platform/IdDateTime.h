#pragma once
// The runtime library's date-time value: days since 1899-12-30, the fraction
// is the time of day. Values the message model holds are local time.
#include <cstdint>

using TDateTime = double;

namespace Id {

// Gregorian date/time to TDateTime; false when a field is out of range.
bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& AResult);
bool TryEncodeTime(int AHour, int AMinute, int ASecond, int AMilliSecond, TDateTime& AResult);
void DecodeDateTime(TDateTime AValue, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMinute,
                    int& ASecond, int& AMilliSecond);
// Current local time.
TDateTime Now();
// Offset of local time from UTC in minutes (east positive) at the given UTC
// moment, asked from the system's time-zone data. False when it cannot be asked.
bool LocalOffsetAt(TDateTime AUtc, int& AMinutes);
// The same for a local date-time: the offset in effect at that wall-clock
// time (daylight saving time included). False when it cannot be asked.
bool LocalOffsetOfLocal(TDateTime ALocal, int& AMinutes);

}  // namespace Id
