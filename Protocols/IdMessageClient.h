#pragma once
// The message engine of a client connection. Reading turns stored message
// text into a TIdMessage, header first, then the body line by line with part
// decoders for MIME parts and UUE/XXE blocks. Writing turns a TIdMessage into
// Internet message text on the connection's I/O handler, dot-stuffed as the
// DATA phase of SMTP wants it (the closing "." is the caller's). One engine
// serves one read or write at a time, on the caller's thread.
#include <memory>
#include <string>
#include <string_view>

#include "Core/IdTCPClient.h"
#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Protocols/IdMessage.h"

class TStream;
class TIdIOHandlerStreamMsg;
class TIdMessageDecoder;
class TIdText;
class TIdAttachment;

// The computer's time zone could not be asked while a date was converted.
class EIdFailedToRetreiveTimeZoneInfo : public EIdException {
public:
    EIdFailedToRetreiveTimeZoneInfo()
        : EIdException("Failed attempting to retrieve time zone information.") {}
};

class TIdMessageClient : public TIdTCPClient {
public:
    TIdMessageClient();
    ~TIdMessageClient() override;
    TIdMessageClient(const TIdMessageClient&) = delete;
    TIdMessageClient& operator=(const TIdMessageClient&) = delete;

    // Reads AMsg (already reset by the caller) from AStream (not owned, read
    // from its position). Header lines and body lines outside parts longer
    // than 16384 characters throw EIdReadLnMaxLineLengthExceeded; a part header
    // cut off by the message end throws EIdException "Unknown Message Part
    // Type."; an attachment that fails is dropped and the read goes on.
    void ProcessMessage(TIdMessage& AMsg, TStream& AStream, bool AHeaderOnly = false);

    // ---- Writing (through IOHandler(), which must be open) ----------------
    // With NoEncode: RawHeaders, an empty line and Body as they are (lines
    // that begin with "." still get one more in front). Otherwise the built
    // header block and, unless AHeadersOnly, the body. Changes the message as
    // writing does (see BuildHeaderBlock and WriteMessageBody).
    virtual void WriteMessage(TIdMessage& AMsg, bool AHeadersOnly = false);
    // Fills AMsg.LastGeneratedHeaders from RawHeaders and the header members,
    // and settles Encoding, the parts' transfer encodings, ContentType,
    // ContentTransferEncoding and SingleEntity. Writes nothing. Throws
    // EIdFailedToRetreiveTimeZoneInfo when the date cannot be formatted.
    virtual void BuildHeaderBlock(TIdMessage& AMsg);
    // BuildHeaderBlock, then the header lines in one batch.
    virtual void WriteHeaderBlock(TIdMessage& AMsg);
    // Everything after the header block: the empty line and the body (plain
    // with UUE/XXE attachments, one MIME entity, or a multipart body).
    virtual void WriteMessageBody(TIdMessage& AMsg);
    // The MIME headers and the body of one text part.
    void WriteTextSection(TIdText& APart);
    // The two kinds of body WriteMessageBody writes.
    void WritePlainTextBody(TIdMessage& AMsg, TTransfer ATransfer);
    void WriteMimeBody(TIdMessage& AMsg);
    // Each line with CR LF; a line that begins with "." gets one more in front.
    void WriteStuffedLines(const TStrings& ALines);
    void WriteStuffedLines(const TPackedStrings& ALines);
    // AStream's content from its position, unencoded, as CR LF lines with a
    // leading "." doubled. CR LF, a lone CR and a lone LF each end a line, so
    // that no line end of the content can end the DATA phase early.
    void CopyStuffedContent(TStream& AStream);

    // The multipart boundary of this process: 34 letters and digits with
    // "=_" at a random place, made on first use (under a lock) and kept.
    static std::string ProcessBoundary();
    // One random letter or digit, appended for each nested multipart level.
    static char RandomBoundaryChar();
    // "Mon, 5 Jan 2009 13:04:05 +0100" for the local date-time ADate, with the
    // local offset in effect at that time ("GMT" only when AIsGMT and the
    // offset is 0). Throws EIdFailedToRetreiveTimeZoneInfo.
    static std::string FormatInternetDate(TDateTime ADate, bool AIsGMT = false);

private:
    // Header lines up to the blank line; returns false when the message ended first.
    bool ReceiveHeader(TIdMessage& AMsg);
    void ReceiveBody(TIdMessage& AMsg);
    // Runs decoders until none follows; AMsgEnd is set when the message ended.
    void ProcessDecoders(TIdMessage& AMsg, std::unique_ptr<TIdMessageDecoder> ADecoder, bool& AMsgEnd);
    std::unique_ptr<TIdMessageDecoder> ProcessTextPart(TIdMessage& AMsg,
                                                       std::unique_ptr<TIdMessageDecoder> ADecoder,
                                                       bool AUseBody, int AParentBefore, bool& AMsgEnd);
    std::unique_ptr<TIdMessageDecoder> ProcessAttachment(TIdMessage& AMsg,
                                                         std::unique_ptr<TIdMessageDecoder> ADecoder,
                                                         int AParentBefore, bool& AMsgEnd,
                                                         bool& AFailedEarly);
    void GiveSource(TIdMessageDecoder& ADecoder);

    void WriteAttachmentSection(TIdAttachment& APart);
    // The body through the whole-body base64 or quoted-printable encoder.
    void WriteEncodedBody(TIdMessage& AMsg, bool ABase64);
    TIdIOHandler& Out() const;

    std::unique_ptr<TIdIOHandlerStreamMsg> FIOHandler;
};

// The priority a "Priority" or "X-Priority" value names: "urgent" is high,
// "non-priority" low, numbers 1 to 5 highest to lowest; anything else normal.
TIdMessagePriority ParsePriority(std::string_view AValue);
// AValue without its parameter AName (found ignoring case) and what follows it
// up to the next ";": "text/plain; charset=us-ascii" gives "text/plain".
std::string RemoveHeaderParam(std::string_view AValue, std::string_view AName);
// The local date-time of a "Date" header value; 0 when it cannot be read.
// Throws EIdFailedToRetreiveTimeZoneInfo when the time zone cannot be asked.
TDateTime ParseMessageDate(std::string_view AValue);
