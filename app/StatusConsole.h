#pragma once
// Pure rules of the status console: how a line wraps into rows, how its
// time stamps read and how text from a message is made safe to show. They
// are shared by every front end, so that the rows the console rule counts are
// the rows the window shows.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Breaks ALine into the rows a console AColumns characters wide shows: at
// blanks where possible, inside a word longer than a row otherwise. Control
// characters show as blanks; blanks that end a row are dropped. A character is
// a UTF-8 sequence when the whole line is valid UTF-8, else a byte. An empty line
// is one empty row. AColumns below 1 counts as 1.
std::vector<std::string> WrapStatusLine(std::string_view ALine, int AColumns);

// AText with every control character written out, so that text taken from a
// message (names, addresses, subjects) cannot move the cursor, ring or
// rewrite a terminal or window: bytes 0-31 and 127 become "\x" and two
// lower-case hex digits, and a UTF-8 encoded C1 control (U+0080..U+009F),
// which terminals also obey, becomes "\u" and four hex digits. All other
// bytes stay as they are.
std::string EscapeControlCharacters(std::string_view AText);

// Local date and time in the user's short date ("%x") and long time ("%X")
// format, the time left out when it is exactly midnight. Uses the C library's
// LC_TIME locale.
std::string DateTimeToStr(const std::tm& ALocal, int AMilliseconds);
// DateTimeToStr of the current local time.
std::string NowDateTimeText();
