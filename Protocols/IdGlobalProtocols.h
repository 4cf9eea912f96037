#pragma once
// Text helpers of the message model: header folding, header parameters and
// temporary file names.
#include <memory>
#include <string>
#include <string_view>

class TFileStream;

// Wraps AText into lines of about AMaxCol columns by inserting ABreak after the
// last of ABreakChars before the limit. Never breaks inside double quotes; a CR
// (the first character of ABreak) followed by the rest of ABreak counts as a break
// already present. Bytes are single characters (no double-byte lead bytes).
std::string WrapHeaderText(std::string_view AText, std::string_view ABreak, std::string_view ABreakChars,
                           int AMaxCol);

// The value of parameter AParam (the name with its "=", such as "CHARSET=")
// in a header value, searched ignoring case: the quoted text when it starts with
// a double quote, else the text up to ";". Empty when absent; nothing trimmed.
std::string HeaderParam(std::string_view AValue, std::string_view AParam);

// A name for a new temporary file in AFolder (the system's temporary folder
// when empty): folder + "Tarvix" + 8 upper-case hex digits + ".tmp", the
// first name that does not exist, the digits taken from a process-wide
// counter that starts at the tick count mixed with the process id. When
// AFolder is not an existing folder the name has no folder part. The file is
// not created; thread-safe.
std::string MakeTempFileName(std::string_view AFolder);

// Creates a new temporary file named as MakeTempFileName says, exclusively
// (O_EXCL, links never followed, owner-only), without probing names first: a
// taken name just moves on to the next number. Sets AName to its path.
// Throws EIdFileOpenError when the file cannot be created for any other
// reason, or after 1000 taken names.
std::unique_ptr<TFileStream> CreateTempFile(std::string_view AFolder, std::string& AName);
