/*
 * Implements construction, resetting and the simple setters of the message. Reset clears the
 * header-derived members first and then destroys the parts and the body. Attachment objects for
 * parts being read come from the OnCreateAttachment handler, or else from a new file-backed
 * attachment.
 */
#include "Protocols/IdMessage.h"

#include "Platform/IdFileUtils.h"
#include "Protocols/IdAttachmentFile.h"

TIdMessage::TIdMessage() : FParts(std::make_unique<TIdMessageParts>(this)) {
    // FParts must exist before Reset runs, because ResetBody clears it; the member initializer
    // creates it first.
    Reset();
    FEncoding = meDefault;
}

TIdMessage::~TIdMessage() {
    // Parts go first: their destructors ask the message nothing, but the
    // temporary files must be gone before the message is.
    FParts.reset();
}

void TIdMessage::Reset() {
    ResetHeaderFields();
    ResetBody();
}

void TIdMessage::ResetHeaderFields() {
    CCList.Clear();
    BccList.Clear();
    FromList.Clear();
    NewsGroups.Clear();
    ReplyTo.Clear();
    Recipients.Clear();
    RawHeaders.Clear();
    ExtraHeaders.Clear();
    LastGeneratedHeaders.Clear();
    BoundaryStack.Clear();
    Date = 0;
    Organization.clear();
    References.clear();
    Subject.clear();
    ContentType.clear();
    CharSet.clear();
    ContentTransferEncoding.clear();
    ContentDisposition.clear();
    FMessageId.clear();
    UID.clear();
    ReceiptRecipient.SetText("");
    Sender.SetText("");
    Priority = mpNormal;
    Flags = 0;
    // The field is set directly rather than through SetEncoding, so a reset does not change
    // AttachmentEncoding.
    FEncoding = meDefault;
    ConvertPreamble = true;
    WriteBccHeader = false;
    SingleEntity = false;
}

void TIdMessage::ResetBody() {
    FParts->Clear();
    Body.Clear();
}

void TIdMessage::SetEncoding(TIdMessageEncoding AValue) {
    FEncoding = AValue;
    // meDefault and mePlainText both select "UUE".
    SetAttachmentEncoding(AValue == meMIME ? "MIME" : "UUE");
}

TIdEMailAddressItem& TIdMessage::From() {
    if (FromList.Count() == 0) FromList.Add();
    return FromList[0];
}

void TIdMessage::SetFrom(const TIdEMailAddressItem& AValue) {
    From().Assign(AValue);
}

void TIdMessage::SetUseNowForDate(bool AValue) {
    if (AValue == UseNowForDate()) return;
    // A Date of 0 is what "use now" means, so turning the switch off stamps the current local
    // time.
    Date = AValue ? 0 : Id::Now();
}

void TIdMessage::SetAttachmentTempDirectory(std::string_view AValue) {
    // The stored value never ends in a delimiter, so setting "dir/" differs from the stored "dir"
    // and is stored again as "dir".
    if (AValue != FAttachmentTempDirectory)
        FAttachmentTempDirectory = Id::ExcludeTrailingPathDelimiter(AValue);
}

std::string TIdMessage::NormalizeMsgId(std::string_view AValue) {
    if (AValue.empty()) return {};
    std::string r;
    // Each bracket is added independently: "abc>" becomes "<abc>", and "<abc" becomes "<abc>".
    if (AValue.front() != '<') r += '<';
    r.append(AValue);
    if (AValue.back() != '>') r += '>';
    return r;
}

TIdAttachment& TIdMessage::CreateAttachmentPart(const TStrings& AHeaders) {
    TIdAttachment* att = nullptr;
    if (OnCreateAttachment) OnCreateAttachment(*this, AHeaders, att);
    // A file-backed attachment is added to Parts when there is no handler or the handler left
    // AAttachment null.
    if (!att) att = &FParts->Add<TIdAttachmentFile>();
    return *att;
}
