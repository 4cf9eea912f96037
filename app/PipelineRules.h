#pragma once
// The message pipeline's pure rules: the message number and its hexadecimal
// form, the time text and stored file name, the address splitter, the folder
// and attachment names, and the detach decision. Nothing here touches the
// window; only the name choice looks at the file system, through a callback.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/IdStrings.h"

// Message number V: a generator re-seeded from the clock (milliseconds since
// midnight, UTC) draws 0..4294967287; see MessageNumberFromDraw. Any thread.
int64_t DrawMessageNumber();
// The draw plus 1, taken as signed 32-bit and widened with its sign, so
// sums from 2147483648 up become negative.
int64_t MessageNumberFromDraw(uint64_t ADraw);

// H(V): upper-case hexadecimal, at least 12 digits; a negative V is its 64-bit
// two's complement (16 digits).
std::string HexForm(int64_t V);

// T (of a local date-time, Id::Now()): 15 significant digits in scientific notation with a 4-digit exponent,
// e.g. "4.53666043417014E+0004". With AKeepLeadingBlank a non-negative value
// gets the blank that stands for its sign.
std::string TimeText(double ADateTime, bool AKeepLeadingBlank = false);
// S = T + H(V) + ".eml".
std::string StoredName(double ADateTime, int64_t V);

// Clears AList and fills it with the pieces of AText read with ADelimiter and
// the double quote as quote character; bytes 1..32 separate pieces too and a
// NUL ends the text. "a@b" gives "a", "b"; "a@" gives "a", "".
void Split(char ADelimiter, std::string_view AText, TStrings& AList);

// The local part as exactly one folder name: every \ / : * ? " < > | or NUL
// becomes "_"; then "" becomes "_" and "." or ".." have each dot made "_".
std::string FolderNameOf(std::string_view ALocalPart);

// Removes every "_=" and then every "=_utf", ignoring case: what an
// undecoded encoded-word file name leaves behind.
std::string RemoveEncodedWordResidue(std::string_view AFilename);

// Collision search shared by the pipeline halves. V is set to 1; the
// candidate ABase + AExt becomes ABase + "(" + V + ")" + AExt, V growing by
// one, while ATaken(candidate) holds or, with ACheckPdfTwin, while
// ATaken(candidate with its extension made ".pdf") holds. V keeps the value
// the search ended with.
using TNameTaken = std::function<bool(const std::string& AName)>;
std::string FreeFileName(const std::string& ABase, const std::string& AExt, int64_t& V,
                         const TNameTaken& ATaken, bool ACheckPdfTwin);

// A detached attachment's file name: residue removed ("/" and NUL made "_"
// so that it stays one name), H(V) appended to the base, then FreeFileName with the ".pdf" twin. V is the
// message number on entry and the collision counter on return.
std::string DetachedAttachmentName(std::string_view AFilename, int64_t& V, const TNameTaken& ATaken);

// Detach when the trimmed relay host is empty or the domain equals the
// detach domain exactly (letter case counts).
bool DetachDecision(std::string_view ARelayHost, std::string_view ADomain, std::string_view ADetachDomain);

// A part is shown in the message-text display when it is a text part and its
// content type in lower case is "text/plain".
bool ShowsInMessageDisplay(std::string_view AContentType, bool AIsTextPart);
