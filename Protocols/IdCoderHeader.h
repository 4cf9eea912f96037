#pragma once
// Encoded words in header values (=?charset?encoding?text?=) in both
// directions, the choice of header charset and encoding for outgoing mail, and
// the conversions between Shift_JIS and the Japanese header form ISO-2022-JP.
#include <cstddef>
#include <string>
#include <string_view>

#include "Protocols/IdEMailAddress.h"
#include "Protocols/IdMessage.h"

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

// Shift_JIS text to ISO-2022-JP: double-byte characters become JIS X 0208
// pairs between ESC "$B" and ESC "(B"; half-width katakana become their
// full-width forms, combined with a following (semi-)voiced sound mark where
// JIS X 0208 has the combined kana. Bytes that are no Shift_JIS character
// (0x80, 0xA0, 0xFD to 0xFF, a lead byte with a bad trail byte or at the end,
// the user-defined area 0xF0 to 0xFC with its trail byte) are dropped.
std::string ShiftJisToJis(std::string_view AText);

// A header value as header text with RFC 2047 encoded words where needed.
// AHeaderEncoding "B" or "Q" picks the word encoding ("q" and "b" too; any
// other letter but "8" encodes as "B"); "8" returns the value as it is (after
// ShiftJisToJis, below). A word (white space and the non-white run after it)
// is encoded when its run holds a control, a byte above 126, a character of
// ASpecials, an "=" when the value holds text that DecodeHeaderWords would
// change, or, with AMaxWord > 0, more than AMaxWord bytes (such a run could
// not be folded into a header line of at most 998). Neighbouring words that
// need encoding share one run of encoded words, the white space between them
// encoded too; words of a run are at most 75 characters and are separated by
// CR LF and one blank. Values that are valid UTF-8 with non-ASCII characters
// are labelled "UTF-8" and no word splits a character; any other value is
// labelled ACharSet and, when ATransferHeader is trIso2022Jp, converted with
// ShiftJisToJis first. Plain ASCII that needs no encoding comes back as it is,
// however long. Never throws.
std::string EncodeHeaderValue(std::string_view AValue, std::string_view ASpecials, char AHeaderEncoding,
                              TTransfer ATransferHeader, std::string_view ACharSet, std::size_t AMaxWord = 0);

// One mailbox as header text: the bare Address when the item has no name,
// else the name and " <" Address ">". A printable ASCII name is put in double
// quotes (backslash before backslash and double quote); any other name, or
// one with a run longer than AMaxWord (> 0) unless AHeaderEncoding is "8",
// is encoded with EncodeHeaderValue and the address specials. With
// AUseAddressForName an item without name first gets its Address as Name:
// AItem is changed.
std::string FormatMailbox(TIdEMailAddressItem& AItem, char AHeaderEncoding, TTransfer ATransferHeader,
                          std::string_view ACharSet, bool AUseAddressForName, std::size_t AMaxWord = 0);
// FormatMailbox of every item in list order, joined by ", "; "" for an empty list.
std::string FormatMailboxList(TIdEMailAddressList& AList, char AHeaderEncoding, TTransfer ATransferHeader,
                              std::string_view ACharSet, bool AUseAddressForName, std::size_t AMaxWord = 0);

// The header coding for a locale name such as "ja_JP.UTF-8", "zh_TW",
// "de_DE@euro", "C" or "" (only its language and territory count, case-blind):
// Chinese of China "GB2312", other Chinese "Big5", Japanese "ISO-2022-JP" with
// trIso2022Jp, Korean "csEUCKR", Russian "KOI8-R", Ukrainian "windows-1251",
// all with "B"; anything else "ISO-8859-1" with "Q". VTransferHeader is
// trEightBit unless Japanese. All three values are set.
void HeaderCodingForLocale(std::string_view ALocaleName, TTransfer& VTransferHeader, char& VHeaderEncoding,
                           std::string& VCharSet);
// HeaderCodingForLocale of the locale the process started with, then the
// message's OnInitializeISO, when assigned, which may change the three values.
// Runs the handler on the calling thread.
void ChooseHeaderCoding(const TIdMessage& AMsg, TTransfer& VTransferHeader, char& VHeaderEncoding,
                        std::string& VCharSet);
