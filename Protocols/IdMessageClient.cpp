/*
 * Reads a stored message into a TIdMessage. The client wraps the stream in the message I/O
 * handler, reads header lines up to the first empty line, applies them to the message, and then
 * reads the body. The body is either scanned line by line, with delimiters popping the boundary
 * stack and decoders from DetectStart reading the parts, or decoded as one MIME entity. Each
 * decoder reads through a stream over the same handler and returns the decoder for the next part,
 * and ProcessDecoders loops on that. The date and priority parsing used by ApplyHeaders follow at
 * the end.
 */
#include "Protocols/IdMessageClient.h"

#include <cmath>

#include "Platform/IdFileUtils.h"
#include "Platform/IdGlobal.h"
#include "Platform/IdScopeExit.h"
#include "Platform/IdStream.h"
#include "Protocols/IdAttachment.h"
#include "Protocols/IdCoderHeader.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdIOHandlerStreamMsg.h"
#include "Protocols/IdMessageCoderMIME.h"
#include "Protocols/IdMessageCoderUUE.h"
#include "Protocols/IdTCPStream.h"
#include "Protocols/IdText.h"

namespace {

template <class TLines>
void RemoveLastEmptyLine(TLines& ALines) {
    // Removes at most one line, so a body that ends in two empty lines keeps one of them.
    if (ALines.Count() > 0 && ALines[ALines.Count() - 1].empty()) ALines.Delete(ALines.Count() - 1);
}

// The same for body lines read after line AFrom only: the empty line before
// a delimiter is its line break, but lines before an earlier delimiter are
// not.
template <class TLines>
void RemoveLastEmptyLine(TLines& ALines, int AFrom) {
    // Only lines added since AFrom can be removed: with Count 5 and AFrom 5 nothing happens, so an
    // empty line that belongs to text before an earlier delimiter survives.
    if (ALines.Count() > AFrom) RemoveLastEmptyLine(ALines);
}

std::string EnclosingBoundaryOf(TIdMessage& AMsg, int AParentPart) {
    // A parent index outside Parts, such as -1 for the message itself, takes the boundary from the
    // message's own Content-Type.
    if (AParentPart < 0 || AParentPart >= AMsg.Parts().Count())
        return TIdMIMEBoundary::FindBoundary(AMsg.RawHeaders.ValueOf("Content-Type"));
    return TIdMIMEBoundary::FindBoundary(AMsg.Parts()[AParentPart].PartHeaders.ValueOf("Content-Type"));
}

// The part header lines that PartHeaders does not already carry.
void CopyExtraHeaders(const TStrings& AHeaders, TIdMessagePart& APart) {
    APart.ExtraHeaders.NameSeparator = "=";
    for (const std::string& line : AHeaders) {
        // name is the whole line when there is no "=", and such lines are always copied.
        std::string name = line.substr(0, std::min(line.find('='), line.size()));
        // A name=value line is copied only when PartHeaders has no header of that name; for
        // example, Content-Type is skipped because the callers add it to PartHeaders before
        // calling this.
        if (line.find('=') == std::string::npos || APart.PartHeaders.IndexOfHeader(name) < 0)
            APart.ExtraHeaders.Add(line);
    }
}

// From this size on a text is given room for all that can still come (it is
// no larger), so that it is held once and not copied again and again to grow.
constexpr int64_t kLargeText = 1 << 20;

// Collects a decoded text part. Once it passes kLargeText it gets room for
// all that can still come, so that a large text is moved once on its way
// and never again; a small one grows as strings do.
class TTextCollector : public TMemoryStream {
public:
    explicit TTextCollector(TIdIOHandlerStreamMsg& AHandler) : FHandler(AHandler) {}
    std::size_t Write(const void* ABuffer, std::size_t ACount) override {
        std::string& text = Data();
        const std::size_t need = text.size() + ACount;
        // Room is given at most once: only when this write would grow the string anyway and the
        // text reaches 1 MiB. Then the reservation is need plus the bytes the handler says are
        // left, plus 2 for the "\r\n" that may be appended after decoding.
        if (!FRoomGiven && need > text.capacity() && need >= std::size_t(kLargeText)) {
            FRoomGiven = true;
            // When the stream cannot tell its size (-1) or nothing is left, nothing is reserved
            // and the text keeps growing the usual way.
            if (const int64_t toCome = FHandler.BytesToCome(); toCome > 0)
                text.reserve(need + std::size_t(toCome) + 2);
        }
        return TMemoryStream::Write(ABuffer, ACount);
    }

private:
    TIdIOHandlerStreamMsg& FHandler;
    bool FRoomGiven = false;
};

// Takes every byte and keeps none: where a body that nobody reads is decoded.
class TDiscardStream : public TStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t ACount) override {
        FSize += int64_t(ACount);
        return ACount;
    }
    // Whatever the origin, Seek reports the count written as both position and size.
    int64_t Seek(int64_t, TSeekOrigin) override { return FSize; }

private:
    int64_t FSize = 0;
};

}  // namespace

TIdMessageClient::TIdMessageClient() = default;
TIdMessageClient::~TIdMessageClient() = default;

void TIdMessageClient::ProcessMessage(TIdMessage& AMsg, TStream& AStream, bool AHeaderOnly) {
    // The handler lives only for this call; the scope guard releases it even when reading throws,
    // so the members that use FIOHandler work only inside ProcessMessage.
    FIOHandler = std::make_unique<TIdIOHandlerStreamMsg>(AStream);
    TIdScopeExit drop([this] { FIOHandler.reset(); });
    FIOHandler->Open();
    bool blankLine = ReceiveHeader(AMsg);
    // Without the empty line that ends the header, the message ended inside the header, so there
    // is no body to read.
    if (blankLine && !AHeaderOnly) ReceiveBody(AMsg);
}

bool TIdMessageClient::ReceiveHeader(TIdMessage& AMsg) {
    std::string line;
    bool blankLine = false;
    // The loop also ends at the terminator line ".", and then blankLine stays false; a header line
    // longer than MaxLineLength throws.
    while (FIOHandler->ReadMessageLine(line, "\n", -1)) {
        if (line.empty()) {
            blankLine = true;
            break;
        }
        AMsg.RawHeaders.Add(line);
    }
    // The headers are applied even when no empty line closed the header.
    AMsg.ApplyHeaders();
    return blankLine;
}

void TIdMessageClient::GiveSource(TIdMessageDecoder& ADecoder) {
    ADecoder.SetSourceStream(std::make_unique<TIdTCPStream>(*FIOHandler));
}

void TIdMessageClient::ReceiveBody(TIdMessage& AMsg) {
    if (AMsg.NoDecode) {
        TStrings lines;
        // With NoDecode the lines up to the "." line go into Body without decoding.
        FIOHandler->CaptureLines(lines, ".", true);
        AMsg.Body.Assign(lines);
        return;
    }
    const std::string cte = TIdMessageDecoderMIME::BodyTransferEncoding(AMsg);
    // Line mode applies to multipart MIME messages and to plain-text messages whose body is
    // neither base64 nor quoted-printable. Anything else, such as a MIME message without a
    // boundary, is decoded below as one entity.
    const bool lineMode = (AMsg.Encoding() == meMIME && AMsg.BoundaryStack.Count() > 0) ||
                          (AMsg.Encoding() == mePlainText && !Id::TextIsSame(cte, "base64") &&
                           !Id::TextIsSame(cte, "quoted-printable"));
    bool msgEnd = false;
    if (lineMode) {
        std::string copy;
        std::string_view line;
        int fromDelimiter = 0;  // Body lines read since the last delimiter start here
        // A large body without parts reserves room once for all the bytes still to come, so Body
        // does not grow again and again line by line.
        if (!AMsg.SkipBody && AMsg.BoundaryStack.Count() == 0)
            if (const int64_t toCome = FIOHandler->BytesToCome(); toCome >= kLargeText)
                AMsg.Body.Reserve(std::size_t(toCome));
        while (!msgEnd) {
            // Most lines are read in place; the rest (dot rules, a line across
            // blocks, a long one) the careful way.
            if (!FIOHandler->NextPlainLine(line)) {
                // false means the "." terminator was reached, so the message has ended.
                if (!FIOHandler->ReadMessageLine(copy, "\n", -1)) break;
                line = copy;
            }
            // Closing delimiters can follow one another ("--inner--" then
            // "--outer--"), with only preamble or epilogue lines between.
            bool closing = false;
            // A closing delimiter found at depth d closes d+1 boundaries. For example, "--outer--"
            // at depth 1 pops both the inner entry, which was never closed, and the outer one.
            if (const int depth = AMsg.BoundaryStack.FindDelimiter(line, closing); depth >= 0 && closing) {
                for (int k = 0; k <= depth; ++k) AMsg.BoundaryStack.PopBoundary();
                RemoveLastEmptyLine(AMsg.Body, fromDelimiter);
                // fromDelimiter moves past the body read so far, so later removals never touch
                // lines that came before this delimiter.
                fromDelimiter = AMsg.Body.Count();
                continue;
            }
            // DetectStart gives a decoder when the registered decoders recognise the line as the
            // start of a part; otherwise the line is body text, kept unless SkipBody is set.
            std::unique_ptr<TIdMessageDecoder> decoder = TIdMessageDecoderList::DetectStart(AMsg, line);
            if (!decoder) {
                if (!AMsg.SkipBody) AMsg.Body.Add(line);
                continue;
            }
            RemoveLastEmptyLine(AMsg.Body, fromDelimiter);
            // The decoders take their lines straight from the handler; msgEnd comes back true when
            // a part reached the end of the message.
            ProcessDecoders(AMsg, std::move(decoder), msgEnd);
            fromDelimiter = AMsg.Body.Count();
        }
        // This also runs after the loop, for the text after the last part or for a whole plain
        // body.
        RemoveLastEmptyLine(AMsg.Body, fromDelimiter);
        return;
    }
    // On this path the body is one entity whose headers are the message's own.
    AMsg.SingleEntity = true;
    auto decoder = std::make_unique<TIdMessageDecoderMIME>(AMsg);
    GiveSource(*decoder);
    // The parameters count: a scanner names its file with "name=" only.
    decoder->ClassifyPart(TIdMessageDecoderMIME::EntityContentType(AMsg), AMsg.ContentDisposition);
    std::unique_ptr<TIdMessageDecoder> next;
    if (decoder->PartType == TextPart) {
        // A text entity becomes Body itself, with parent -1 as for the message.
        ProcessTextPart(AMsg, std::move(decoder), true, -1, msgEnd);
    } else {
        bool failedEarly = false;
        next = ProcessAttachment(AMsg, std::move(decoder), -1, msgEnd, failedEarly);
    }
    // A decoder returned for a following part runs through ProcessDecoders unless the message has
    // already ended.
    if (next && !msgEnd) ProcessDecoders(AMsg, std::move(next), msgEnd);
}

void TIdMessageClient::ProcessDecoders(TIdMessage& AMsg, std::unique_ptr<TIdMessageDecoder> ADecoder,
                                       bool& AMsgEnd) {
    while (ADecoder) {
        GiveSource(*ADecoder);
        // The parent is taken before ReadPartHeader; a part that is itself multipart later uses
        // this outer value instead of the one read after its header.
        const int parentBefore = AMsg.BoundaryStack.CurrentParentPart();
        ADecoder->ReadPartHeader();
        switch (ADecoder->PartType) {
            case TextPart:
                ADecoder = ProcessTextPart(AMsg, std::move(ADecoder), false, parentBefore, AMsgEnd);
                break;
            case AttachmentPart: {
                bool failedEarly = false;
                ADecoder = ProcessAttachment(AMsg, std::move(ADecoder), parentBefore, AMsgEnd, failedEarly);
                break;
            }
            default:
                // A part type other than text or attachment stops the read with this exception.
                throw EIdException("Unknown Message Part Type.");
        }
    }
}

std::unique_ptr<TIdMessageDecoder> TIdMessageClient::ProcessTextPart(
    TIdMessage& AMsg, std::unique_ptr<TIdMessageDecoder> ADecoder, bool AUseBody, int AParentBefore,
    bool& AMsgEnd) {
    // This is read after ReadPartHeader, unlike AParentBefore; multipart parts take AParentBefore
    // below and every other part takes this value.
    const int parent = AMsg.BoundaryStack.CurrentParentPart();
    if (AUseBody && AMsg.SkipBody) {
        // Decoded for its end and its errors only.
        TDiscardStream discarded;
        auto* mime = dynamic_cast<TIdMessageDecoderMIME*>(ADecoder.get());
        try {
            ADecoder->ReadPartBody(discarded, AMsgEnd);
        } catch (const std::exception&) {
            // Only undecodable content from a MIME decoder is tolerated; any other error, and
            // every error from other decoders, propagates.
            if (!mime || !mime->ContentFailed()) throw;
        }
        // No next decoder is returned, since this path is used only for the single entity that is
        // the whole body.
        return nullptr;
    }
    TTextCollector text(*FIOHandler);
    TMemoryStream raw;
    auto* mime = dynamic_cast<TIdMessageDecoderMIME*>(ADecoder.get());
    // The MIME decoder also copies the undecoded bytes into raw, so a text that fails to decode
    // can still be kept as it came.
    if (mime) mime->SetRawCopy(&raw);
    std::unique_ptr<TIdMessageDecoder> next;
    try {
        next = ADecoder->ReadPartBody(text, AMsgEnd);
        // Text keeps its last line break, which the lines below expect.
        if (mime && mime->HeldLineBreak()) text.Data() += "\r\n";
    } catch (const std::exception&) {
        if (!mime || !mime->ContentFailed()) throw;
        // One text that cannot be decoded must not cost the message: it stays as it came.
        text.Data() = std::move(raw.Data()) + "\r\n";
        // After a content failure the decoder still supplies the decoder for the next part, so
        // reading goes on.
        next = ADecoder->TakeNextAfterFailure();
    }
    if (AUseBody) {
        AMsg.Body.SetText(std::move(text.Data()));
        return nullptr;
    }
    TIdText& part = AMsg.Parts().Add<TIdText>();
    part.Body.SetText(std::move(text.Data()));
    RemoveLastEmptyLine(part.Body);
    const TStrings& h = ADecoder->Headers;
    const std::string ct = h.Values("Content-Type");
    const std::string cte = h.Values("Content-Transfer-Encoding");
    // A multipart part is placed under the parent that was current before its header was read; any
    // other part goes under the parent current after it.
    part.ParentPart = Id::TextStartsWith(ct, "multipart/") ? AParentBefore : parent;
    part.ContentType = part.EffectiveContentType(ct);
    part.PartHeaders.Add("Content-Type: " + ct);
    part.CharSet = TIdMessagePart::CharSetParam(ct);
    part.ContentTransfer = cte;
    part.PartHeaders.Add("Content-Transfer-Encoding: " + cte);
    part.SetContentID(h.Values("Content-ID"));
    part.SetContentLocation(h.Values("Content-Location"));
    part.SetContentDescription(h.Values("Content-Description"));
    CopyExtraHeaders(h, part);
    // The enclosing boundary comes from the parent part's Content-Type, or from the message's own
    // when the parent is -1.
    part.EnclosingBoundary = EnclosingBoundaryOf(AMsg, part.ParentPart);
    return next;
}

std::unique_ptr<TIdMessageDecoder> TIdMessageClient::ProcessAttachment(
    TIdMessage& AMsg, std::unique_ptr<TIdMessageDecoder> ADecoder, int AParentBefore, bool& AMsgEnd,
    bool& AFailedEarly) {
    const int parent = AMsg.BoundaryStack.CurrentParentPart();
    // The attachment is added to Parts before its body is read; if reading fails it is removed
    // again below.
    TIdAttachment& att = AMsg.CreateAttachmentPart(ADecoder->Headers);
    std::unique_ptr<TIdMessageDecoder> next;
    bool bodyRead = false;
    try {
        TStream& out = att.OpenStoreStream();
        next = ADecoder->ReadPartBody(out, AMsgEnd);
        bodyRead = true;
        // A single entity has no part header of its own, so its values come from the message's
        // RawHeaders rather than from the decoder.
        const bool single = AMsg.SingleEntity;
        auto value = [&](std::string_view AName) {
            return single ? AMsg.RawHeaders.ValueOf(AName) : ADecoder->Headers.Values(AName);
        };
        const std::string ct = value("Content-Type");
        const std::string cte = value("Content-Transfer-Encoding");
        att.ParentPart = Id::TextStartsWith(ct, "multipart/") ? AParentBefore : parent;
        att.ContentType = att.EffectiveContentType(ct);
        att.PartHeaders.Add("Content-Type: " + ct);
        att.CharSet = TIdMessagePart::CharSetParam(ct);
        // The transfer coding comes from the UUE decoder's own coding type; binhex content is
        // labelled binhex40 whatever the header says; otherwise the header's value is used.
        if (auto* uue = dynamic_cast<TIdMessageDecoderUUE*>(ADecoder.get())) {
            att.ContentTransfer = uue->CodingType();
        } else if (Id::TextStartsWith(att.ContentType, "application/mac-binhex40")) {
            att.ContentTransfer = "binhex40";
            att.PartHeaders.Add("Content-Transfer-Encoding: binhex40");
        } else {
            att.ContentTransfer = cte;
            att.PartHeaders.Add("Content-Transfer-Encoding: " + cte);
        }
        att.SetContentDisposition(value("Content-Disposition"));
        att.SetContentID(value("Content-ID"));
        att.SetContentLocation(value("Content-Location"));
        att.SetContentDescription(value("Content-Description"));
        // Extra headers are copied only for real parts, since a single entity's headers are the
        // message's own.
        if (!single) CopyExtraHeaders(ADecoder->Headers, att);
        att.Filename = ADecoder->Filename;
        att.EnclosingBoundary = EnclosingBoundaryOf(AMsg, att.ParentPart);
        ADecoder.reset();
        att.CloseStoreStream();
    } catch (const std::exception&) {
        // A broken attachment must not cost the rest of the message.
        int index = AMsg.Parts().IndexOf(att);
        // IndexOf gives -1 when the attachment is no longer in Parts, and then nothing is deleted.
        if (index >= 0) AMsg.Parts().Delete(index);
        // Only when the body read itself failed is the decoder asked for the next part; once the
        // read succeeded, next already holds its result.
        AFailedEarly = !bodyRead;
        if (!bodyRead && ADecoder) next = ADecoder->TakeNextAfterFailure();
        return next;
    }
    return next;
}

// ---------------------------------------------------------------------------
// TIdMessage reading members

void TIdMessage::ReadFromFile(const std::string& AFileName, bool AHeadersOnly) {
    // A missing file is reported with the message's own exception before any stream is opened.
    if (!Id::FileExists(AFileName)) throw EIdMessageCannotLoad("Cannot load message from file " + AFileName);
    TFileStream file(AFileName, fmOpenRead | fmShareDenyWrite);
    ReadFromStream(file, AHeadersOnly);
}

void TIdMessage::ReadFromStream(TStream& AStream, bool AHeadersOnly) {
    // Reset destroys earlier parts and clears RawHeaders, which the header reading appends to.
    Reset();
    TIdMessageClient client;
    client.ProcessMessage(*this, AStream, AHeadersOnly);
}

void TIdMessage::ApplyHeaders() {
    const TIdHeaderList& h = RawHeaders;
    const std::string contentTypeHeader = h.ValueOf("Content-Type");
    // ContentType is the value up to the first ";", trimmed: "Text/Plain; charset=utf-8" gives
    // "Text/Plain", and CharSet becomes "UTF-8".
    ContentType = Id::Trim(std::string_view(contentTypeHeader).substr(0, contentTypeHeader.find(';')));
    if (ContentType.empty()) ContentType = "text/plain";
    CharSet = Id::UpperCase(HeaderParam(contentTypeHeader, "charset"));
    ContentTransferEncoding = h.ValueOf("Content-Transfer-Encoding");
    ContentDisposition = h.ValueOf("Content-Disposition");
    Subject = DecodeHeaderWords(h.ValueOf("Subject"));
    FromList.ParseHeaderList(h.ValueOf("From"), true);
    SetMessageId(h.ValueOf("Message-Id"));
    {
        NewsGroups.Clear();
        std::string groups = h.ValueOf("Newsgroups");
        std::size_t start = 0;
        int quotes = 0;
        // Splits at commas outside quotes. quotes counts the quote marks in the current piece, and
        // a comma after exactly one quote stays in the piece, so a, "b,c" gives a and "b,c".
        for (std::size_t i = 0; i <= groups.size(); ++i) {
            if (i < groups.size() && groups[i] == '"') ++quotes;
            if (i == groups.size() || (groups[i] == ',' && quotes != 1)) {
                std::string piece = Id::Trim(std::string_view(groups).substr(start, i - start));
                // Empty pieces, such as the one between the commas of "a,,b", are skipped.
                if (!piece.empty()) NewsGroups.Add(piece);
                start = i + 1;
                quotes = 0;
            }
        }
    }
    Recipients.ParseHeaderList(h.ValueOf("To"), true);
    CCList.ParseHeaderList(h.ValueOf("Cc"), true);
    BccList.ParseHeaderList(h.ValueOf("Bcc"), true);
    Organization = h.ValueOf("Organization");
    ReceiptRecipient.SetHeaderText(h.ValueOf("Disposition-Notification-To"));
    // Return-Receipt-To is used only when Disposition-Notification-To gives no address text.
    if (ReceiptRecipient.Text().empty()) ReceiptRecipient.SetHeaderText(h.ValueOf("Return-Receipt-To"));
    References = h.ValueOf("References");
    ReplyTo.ParseHeaderList(h.ValueOf("Reply-To"), false);
    Date = ParseMessageDate(h.ValueOf("Date"));
    Sender.SetHeaderText(h.ValueOf("Sender"));
    std::string priority = h.ValueOf("Priority");
    // Priority wins over X-Priority when both are present.
    Priority = ParsePriority(priority.empty() ? h.ValueOf("X-Priority") : priority);
    std::string boundary = TIdMIMEBoundary::FindBoundary(contentTypeHeader);
    // The top-level boundary is pushed with parent -1, and a MIME message with a boundary is read
    // in line mode.
    if (!boundary.empty()) BoundaryStack.PushBoundary(boundary, -1);
    // Any MIME-Version header, whatever its value, makes the message MIME.
    SetEncoding(h.ValueOf("MIME-Version").empty() ? mePlainText : meMIME);
}

// ---------------------------------------------------------------------------

TIdMessagePriority ParsePriority(std::string_view AValue) {
    std::string lower = Id::LowerCase(AValue);
    // The word values are checked on the lowercased text before any number: "urgent" anywhere
    // gives mpHigh, and "non-priority" gives mpLow.
    if (lower.find("urgent") != std::string::npos) return mpHigh;
    if (lower.find("non-priority") != std::string::npos) return mpLow;
    std::string v = Id::Trim(AValue);
    // The first blank-separated word is the number, so "1 (Highest)" gives n = 1 and mpHighest; a
    // word that is not a number counts as 3, which is mpNormal.
    std::string word = Id::Fetch(v, " ");
    int64_t n = 0;
    if (!Id::TryStrToInt(word, n)) n = 3;
    // Numbers outside 1 to 5 name no priority of ours: treat them as normal.
    if (n < 1 || n > 5) return mpNormal;
    // 1 to 5 map in order to mpHighest through mpLowest.
    return TIdMessagePriority(n - 1);
}

namespace {

int IndexOfWord(std::string_view AWord, std::initializer_list<const char*> AWords) {
    int i = 0;
    for (const char* w : AWords) {
        if (Id::TextIsSame(AWord, w)) return i;
        ++i;
    }
    return -1;
}

int MonthOf(std::string_view AWord) {
    int m = IndexOfWord(AWord,
                        {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"});
    // Gives 1 for "JAN" through 12 for "DEC", ignoring case, and 0 for any other word.
    return m < 0 ? 0 : m + 1;
}

// Removes and returns the text up to ADelim (all of it when absent), then trims leading blanks.
std::string TakeWord(std::string& AText, std::string_view ADelim) {
    std::string w = Id::Fetch(AText, ADelim);
    AText = Id::TrimLeft(AText);
    return w;
}

}  // namespace

TDateTime ParseMessageDate(std::string_view AValue) {
    std::string v = Id::Trim(AValue);
    if (v.empty()) return 0;
    TDateTime date = 0, time = 0;
    int zoneMinutes = 0;
    {
        if (v.size() >= 3 &&
            IndexOfWord(v.substr(0, 3), {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"}) >= 0) {
            // A weekday joined to the comma, as in "Mon,5", gets a blank so the weekday comes off
            // as one word.
            if (v.size() >= 5 && v[3] == ',' && v[4] != ' ') v.insert(4, " ");
            TakeWord(v, " ");
        }
        std::size_t dash = v.find('-'), blank = v.find(' ');
        // Dashes separate the date fields only when the first dash comes before the first blank
        // and not at the start, as in the form day-Mon-year; otherwise blanks separate them.
        const std::string sep = (dash != std::string::npos && dash >= 1 && dash < blank) ? "-" : " ";
        std::string first = TakeWord(v, sep);
        int day, month;
        // The month-first form takes the day from the next field; the day-first form fails with 0
        // when the second field is not a month.
        if ((month = MonthOf(first)) > 0) {
            day = int(Id::StrToIntDef(TakeWord(v, sep), 1));
        } else {
            day = int(Id::StrToIntDef(first, 1));
            month = MonthOf(TakeWord(v, sep));
            if (month == 0) return 0;
        }
        std::string yearWord = TakeWord(v, " ");
        int64_t year = 0;
        // When the word after the day and month is not a number (the time came first), the year is
        // taken from the remaining text and that word is put back as the text the time is read
        // from.
        if (!Id::TryStrToInt(yearWord, year)) {
            std::string rest = Id::Trim(v);
            if (!Id::TryStrToInt(rest, year)) return 0;
            v = yearWord;
        }
        // Two-digit years are widened: 79 becomes 2079 and 85 becomes 1985.
        if (year < 80)
            year += 2000;
        else if (year < 100)
            year += 1900;
        // A day that does not exist in the month makes the whole result 0.
        if (year > 9999 || !Id::TryEncodeDate(int(year), month, day, date)) return 0;
        bool am = false, pm = false;
        // AM or PM is searched anywhere in the remaining text, and everything from it to the end
        // is cut, any zone included.
        if (std::size_t p = v.find("AM"); p != std::string::npos) {
            v.erase(p);
            am = true;
        } else if (std::size_t q = v.find("PM"); q != std::string::npos) {
            v.erase(q);
            pm = true;
        }
        if (v.find(':') != std::string::npos) {
            std::string clock = TakeWord(v, " ");
            int parts[3] = {0, 0, 0};
            // Missing clock fields count as 0, so "10:30" gives 10:30:00.
            for (int i = 0; i < 3; ++i) parts[i] = int(Id::StrToIntDef(Id::Fetch(clock, ":"), 0));
            // On the 12-hour clock, 12 AM becomes hour 0 and 1 PM to 11 PM gain 12, while 12 PM
            // stays 12.
            if (am && parts[0] == 12) parts[0] = 0;
            if (pm && parts[0] < 12) parts[0] += 12;
            if (!Id::TryEncodeTime(parts[0], parts[1], parts[2], 0, time)) return 0;
        }
        std::string zone = Id::TrimLeft(v);
        // Only a sign followed by four digits counts as a zone: "-0130" gives -90 minutes; a zone
        // name leaves zoneMinutes at 0, so the time is taken as UTC.
        if (zone.size() > 4 && (zone[0] == '+' || zone[0] == '-')) {
            int64_t hh = 0, mm = 0;
            if (Id::TryStrToInt(zone.substr(1, 2), hh) && Id::TryStrToInt(zone.substr(3, 2), mm) && hh >= 0 &&
                mm >= 0)
                zoneMinutes = int(hh * 60 + mm) * (zone[0] == '-' ? -1 : 1);
        }
    }
    // The offset is subtracted in days: "+0100" moves the time 60/1440 of a day earlier to reach
    // UTC.
    const TDateTime utc = date + time - zoneMinutes / 1440.0;
    int localMinutes = 0;
    if (!Id::LocalOffsetAt(utc, localMinutes)) throw EIdFailedToRetreiveTimeZoneInfo();
    // The local offset at that UTC instant is added back, so the result is local time; if the
    // offset cannot be found, the function throws instead.
    return utc + localMinutes / 1440.0;
}
