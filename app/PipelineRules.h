#pragma once
// The message pipeline's pure rules: the message number and its hexadecimal
// form, the time text and stored file name, the address splitter, the folder
// and attachment names, and who of a message's recipients is served here. Nothing here touches the
// window; only the name choice looks at the file system, through a callback.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/IdStrings.h"

// Message number V: a generator re-seeded from the clock (milliseconds since
// midnight, UTC) draws 0..4294967287; see MessageNumberFromDraw. Any thread.
// A later choice, when the first one's name is taken by a message handled at
// the same time, is seeded ASeedOffset milliseconds later.
int64_t DrawMessageNumber(uint32_t ASeedOffset = 0);
// The number a seed gives.
int64_t MessageNumberFromSeed(uint32_t ASeed);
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
// candidate AName("") becomes AName("(" + V + ")"), V growing by one, while
// ATaken(candidate) holds or, with ACheckPdfTwin, while ATaken(candidate with
// its extension made ".pdf") holds. V keeps the value the search ended with.
using TNameTaken = std::function<bool(const std::string& AName)>;
using TNameWithMark = std::function<std::string(const std::string& AMark)>;
std::string FreeFileName(const TNameWithMark& AName, int64_t& V, const TNameTaken& ATaken,
                         bool ACheckPdfTwin);
// The same for the candidates ABase + AMark + AExt.
std::string FreeFileName(const std::string& ABase, const std::string& AExt, int64_t& V,
                         const TNameTaken& ATaken, bool ACheckPdfTwin);

// Longest file name, in bytes, that the file systems take (NAME_MAX).
constexpr std::size_t MaxFileNameBytes = 255;

// The longest start of AText of at most AMax bytes that does not end inside
// a UTF-8 sequence (a text that is not UTF-8 may be cut anywhere).
std::string_view Utf8Prefix(std::string_view AText, std::size_t AMax);

// A detached attachment's file name: residue removed ("/" and NUL made "_"
// so that it stays one name), H(V) appended to the stem, then FreeFileName
// with the ".pdf" twin. A name that would exceed MaxFileNameBytes has its
// stem shortened, on a UTF-8 character boundary, so that stem + H(V) + "(k)"
// + extension fits; the extension is kept unless it alone leaves no room, in
// which case it counts as part of the stem. V is the message number on entry
// and the collision counter on return.
std::string DetachedAttachmentName(std::string_view AFilename, int64_t& V, const TNameTaken& ATaken);

// Whether AName is one of the names the pipeline gives its own short-lived
// files in the program folder: T + H(V) (a relay folder) or T + H(V) +
// AExtension (a stored message), T being a time text as TimeText writes it.
bool IsWorkName(std::string_view AName, std::string_view AExtension = {});

// The domains of the "DetachDomain" setting: its entries separated by commas
// or blanks, in order, empty entries left out.
std::vector<std::string> DetachDomainList(std::string_view ADetachDomain);

// A recipient stays here (its attachments are saved) when the trimmed relay
// host is empty or its domain equals one of the setting's detach domains
// exactly (letter case counts).
bool DetachDecision(std::string_view ARelayHost, std::string_view ADomain, std::string_view ADetachDomain);

// Whether an address names a domain: Split at "@" gives a second piece
// that is not empty.
bool AddressHasDomain(std::string_view AAddress);

// Who gets a message, from the session's recipients (RCPT order). Every
// address counts once. Local recipients are grouped by their folder (the
// local part through FolderNameOf), so two with the same local part share
// one folder and one copy; the others go to the relay host.
struct TRecipientFolder {
    std::string Name;                     // one path component
    std::vector<std::string> Recipients;  // in RCPT order; the first is the folder's own
};
struct TRecipientRoutes {
    std::vector<TRecipientFolder> Folders;  // in the order their first recipient came
    std::vector<std::string> Local;         // the folders' recipients, in RCPT order
    std::vector<std::string> Outside;       // relayed, in RCPT order
    std::vector<std::string> NoDomain;      // with a relay host: neither local nor relayable
};
TRecipientRoutes RouteRecipients(const std::vector<std::string>& ARecipients, std::string_view ARelayHost,
                                 std::string_view ADetachDomain);

// A part is shown in the message-text display when it is a text part and its
// content type in lower case is "text/plain".
bool ShowsInMessageDisplay(std::string_view AContentType, bool AIsTextPart);
