#pragma once
// Encoded words in header values (=?charset?encoding?text?=) and the
// ISO-2022-JP to Shift_JIS conversion used for Japanese headers.
#include <string>
#include <string_view>

// Decodes the encoded words whose charset name begins with ISO, WINDOWS or
// KOI8 (any case); every other encoded word, UTF-8 included, stays as it is.
// A word is only taken when it holds no CR, LF, blank or TAB; white space
// between two decoded words is removed. "Q" words turn "_" into a blank and
// "=XX" into a byte, any other letter means base64; ISO-2022-JP words are
// converted to Shift_JIS; no other charset conversion happens. NUL bytes are
// removed from the result. Throws EConvertError "'$XX' is not a valid integer
// value" for "=" followed by two non-hexadecimal characters in a Q word, and
// ERangeError for a base64 word with a character of code 0 or above 127.
std::string DecodeHeaderWords(std::string_view AHeader);

// ISO-2022-JP text to Shift_JIS: ESC "$B" starts double-byte JIS X 0208
// pairs, ESC "(B" returns to copying; escape sequences are dropped, as is a
// single byte left at the end in double-byte mode.
std::string JisToShiftJis(std::string_view AText);
