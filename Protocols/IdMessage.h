#pragma once
// The in-memory form of one Internet message: header members, plain body,
// MIME parts and header lists. The message owns everything it creates;
// destroying or resetting it destroys its parts and their temporary files.
// A message is used by one thread at a time.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/IdDateTime.h"
#include "Platform/IdException.h"
#include "Platform/IdStrings.h"
#include "Protocols/IdAttachment.h"
#include "Protocols/IdEMailAddress.h"
#include "Protocols/IdHeaderList.h"
#include "Protocols/IdMIMEBoundary.h"
#include "Protocols/IdMessageParts.h"

class TStream;

// A message file that cannot be loaded, or an attachment that vanished after it was stored.
class EIdMessageCannotLoad : public EIdException {
public:
    using EIdException::EIdException;
};

enum TIdMessagePriority { mpHighest, mpHigh, mpNormal, mpLow, mpLowest };
enum TIdMessageEncoding { meDefault, meMIME, mePlainText };
// Header transfer coding of the writer's charset hook.
enum TTransfer { trSevenBit, trEightBit, trIso2022Jp };

class TIdMessage;

// Reader hook: may supply the attachment object for a part. AHeaders are the
// part's header lines as name=value. A handler that supplies one adds it to
// AMsg.Parts (which owns it) and sets AAttachment to it; left null, the reader
// adds a TIdAttachmentFile. Raised on the reading thread.
using TIdMessageCreateAttachmentEvent =
    std::function<void(TIdMessage& AMsg, const TStrings& AHeaders, TIdAttachment*& AAttachment)>;
// Writer hook for the header charset; all three values are in/out.
using TIdMessageInitializeISOEvent =
    std::function<void(TTransfer& VTransferHeader, char& VHeaderEncoding, std::string& VCharSet)>;

class TIdMessage {
public:
    TIdMessage();
    ~TIdMessage();
    TIdMessage(const TIdMessage&) = delete;
    TIdMessage& operator=(const TIdMessage&) = delete;

    // ResetHeaderFields, then ResetBody.
    void Reset();
    // Clears every header-derived member (see the members below for what stays).
    void ResetHeaderFields();
    // Destroys every part (deleting temporary content files) and empties Body.
    void ResetBody();

    // Reads a stored message file (Reset first). Throws EIdMessageCannotLoad
    // "Cannot load message from file <path>" when there is no file, the file
    // error when it cannot be opened, and the reader's errors. The file is
    // opened with other writers denied and closed in every case.
    void ReadFromFile(const std::string& AFileName, bool AHeadersOnly = false);
    // Reads a message from the current position of AStream (not owned).
    void ReadFromStream(TStream& AStream, bool AHeadersOnly = false);
    // Derives the header members from RawHeaders.
    void ApplyHeaders();

    // Finds or creates the attachment object for a part being read: the
    // OnCreateAttachment handler's, else a new TIdAttachmentFile in Parts.
    TIdAttachment& CreateAttachmentPart(const TStrings& AHeaders);

    // --- published members ---
    // Name of the encoder kind for attachments; throws EIdException
    // "Message encoder not found: <name>" for an unregistered one.
    const std::string& AttachmentEncoding() const { return FParts->AttachmentEncoding(); }
    void SetAttachmentEncoding(std::string_view AValue) { FParts->SetAttachmentEncoding(AValue); }

    TPackedStrings Body;  // packed: many short lines cost about their own size
    TIdEMailAddressList BccList;
    std::string CharSet;
    TIdEMailAddressList CCList;
    std::string ContentType;
    std::string ContentTransferEncoding;
    std::string ContentDisposition;
    // Local date-time; 0 = not set.
    TDateTime Date = 0;

    TIdMessageEncoding Encoding() const { return FEncoding; }
    // Stores the value and sets AttachmentEncoding: "MIME" for meMIME, else "UUE".
    void SetEncoding(TIdMessageEncoding AValue);

    TIdHeaderList ExtraHeaders;
    TIdEMailAddressList FromList;
    // The first item of FromList, added empty when the list is empty.
    TIdEMailAddressItem& From();
    // Copies Address and Name into the first item of FromList.
    void SetFrom(const TIdEMailAddressItem& AValue);
    TStrings NewsGroups;
    bool NoEncode = false;
    bool NoDecode = false;
    std::string Organization;
    TIdMessagePriority Priority = mpNormal;
    TIdEMailAddressItem ReceiptRecipient;
    TIdEMailAddressList Recipients;
    std::string References;
    // Kept in angle brackets: a non-empty value gets "<" and ">" where missing.
    std::string InReplyTo() const { return NormalizeMsgId(FInReplyTo); }
    void SetInReplyTo(std::string_view AValue) { FInReplyTo = NormalizeMsgId(AValue); }
    TIdEMailAddressList ReplyTo;
    std::string Subject;
    TIdEMailAddressItem Sender;
    // True exactly when Date is 0. Setting true clears Date, setting false
    // stores the current local time; setting the current value does nothing.
    bool UseNowForDate() const { return Date == 0; }
    void SetUseNowForDate(bool AValue);
    // Header lines produced by the last write.
    TIdHeaderList LastGeneratedHeaders;
    bool ConvertPreamble = true;
    bool ExceptionOnBlockedAttachments = false;
    // Folder for temporary attachment files; empty = the system's temporary folder.
    const std::string& AttachmentTempDirectory() const { return FAttachmentTempDirectory; }
    // Stored without a trailing "/".
    void SetAttachmentTempDirectory(std::string_view AValue);
    TIdMessageInitializeISOEvent OnInitializeISO;
    TIdMessageCreateAttachmentEvent OnCreateAttachment;

    // --- other members ---
    TIdMessageParts& Parts() { return *FParts; }
    const TIdMessageParts& Parts() const { return *FParts; }
    // The header lines as read, one per physical line.
    TIdHeaderList RawHeaders;
    const std::string& MessageId() const { return FMessageId; }
    void SetMessageId(std::string_view AValue) { FMessageId = NormalizeMsgId(AValue); }
    TIdMIMEBoundary BoundaryStack;
    // Set by the reader when the body was one MIME entity without parts.
    bool SingleEntity = false;
    // For a reader whose caller never looks at Body (only at the header and
    // the parts): the text outside parts is read past, not kept, so that a
    // large plain body costs no memory. Parts are read as usual.
    bool SkipBody = false;
    // Writer switch for the "Bcc" header.
    bool WriteBccHeader = false;
    // Kept for the model's completeness; nothing in this system reads them.
    std::string UID;
    unsigned Flags = 0;

    // "<" + value + ">" where missing; empty stays empty.
    static std::string NormalizeMsgId(std::string_view AValue);

private:
    std::unique_ptr<TIdMessageParts> FParts;
    TIdMessageEncoding FEncoding = meDefault;
    std::string FInReplyTo;
    std::string FMessageId;
    std::string FAttachmentTempDirectory;
};
