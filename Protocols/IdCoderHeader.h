#pragma once
// Encoded words in header values (=?charset?encoding?text?=) and the
// ISO-2022-JP to Shift_JIS conversion of the Japanese header forms.
#include <string>
#include <string_view>

// Decodes the encoded words of a header value into UTF-8, in any charset the
// system knows (an RFC 2231 language suffix "*lang" on the charset is
// ignored). "Q" words turn "_" into a blank and "=XX" into a byte, "B" words
// are base64. A word holds no CR, LF, blank or TAB; white space between two
// decoded words is removed, and adjacent words of one charset are converted
// together (a character may be split between them). A word that cannot be
// decoded (an "=" without two hex digits, a character outside base64, an
// unknown charset, bytes that are not text of that charset) stays as it was
// written, with the white space around it. Text outside words is copied as it
// is. NUL bytes are removed from the result. Never throws for any input; time
// and memory linear in the value.
std::string DecodeHeaderWords(std::string_view AHeader);

// ISO-2022-JP text to Shift_JIS: ESC "$B" starts double-byte JIS X 0208
// pairs, ESC "(B" returns to copying; escape sequences are dropped, as is a
// single byte left at the end in double-byte mode.
std::string JisToShiftJis(std::string_view AText);
