/*
 * Keeps attachment content in a file. The constructor points at an existing file; OpenStoreStream
 * switches to a new temporary file that FStoredFile owns; reading reopens whatever ContentPath
 * names. FStream holds the one open stream, read or store, and each open first drops the previous
 * one. CloseStoreStream checks afterwards that the written file still exists.
 */
#include "Protocols/IdAttachmentFile.h"

#include <errno.h>

#include <cstring>

#include "Platform/IdBufferedStream.h"
#include "Platform/IdFileUtils.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdMessage.h"

TIdAttachmentFile::TIdAttachmentFile(TIdMessageParts* ACollection, const std::string& APath)
    : TIdAttachment(ACollection), ContentPath(APath) {
    // Only '/' separates folders: "a.txt" is its own Filename, and "dir/" gives an empty one.
    std::size_t p = APath.find_last_of('/');
    Filename = p == std::string::npos ? APath : APath.substr(p + 1);
}

TIdAttachmentFile::~TIdAttachmentFile() = default;

TStream& TIdAttachmentFile::OpenReadStream() {
    // Dropping the old stream first closes any stream still open on the previous content before
    // the new open.
    FStream.reset();
    FStream = std::make_unique<TFileStream>(ContentPath, fmOpenRead | fmShareDenyWrite);
    return *FStream;
}

void TIdAttachmentFile::CloseReadStream() {
    FStream.reset();
}

TStream& TIdAttachmentFile::OpenStoreStream() {
    FStream.reset();
    FStoredFile.Reset();
    TIdMessage* msg = OwnerMessage();
    std::string folder = msg ? msg->AttachmentTempDirectory() : std::string();
    std::string name;
    std::unique_ptr<TFileStream> file = CreateTempFile(folder, name);
    ContentPath = std::move(name);
    // Ownership starts only once the name is known, so a failed CreateTempFile leaves the part
    // owning nothing.
    FStoredFile = TIdOwnedFile(ContentPath);
    Blocked = false;
    FStream = std::make_unique<TBufferedWriteStream>(std::move(file));
    return *FStream;
}

void TIdAttachmentFile::CloseStoreStream() {
    // Moved out first, so FStream is already empty when Flush throws.
    std::unique_ptr<TStream> stream = std::move(FStream);
    if (auto* b = dynamic_cast<TBufferedWriteStream*>(stream.get())) b->Flush();
    stream.reset();
    // Checked only after the close: a file removed by then marks the part Blocked.
    Blocked = !Id::FileExists(ContentPath);
    TIdMessage* msg = OwnerMessage();
    if (Blocked && msg && msg->ExceptionOnBlockedAttachments)
        throw EIdMessageCannotLoad("Attachment " + ContentPath + " is blocked.");
}

void TIdAttachmentFile::StoreToFile(const std::string& APath) {
    // The path and the system's reason tell the administrator what to mend.
    const auto fail = [](const std::string& APathText, int AErr) {
        throw EIdException("Error saving attachment. " + APathText + ": " + std::strerror(AErr));
    };
    if (APath.empty()) fail("(no file name)", ENOENT);
    if (ContentPath.empty()) fail(APath, ENODATA);
    if (Id::CopyFileNoReplace(ContentPath, APath)) return;
    // Saved before FileExists, which may change errno.
    const int err = errno;
    // A missing source must not read as a problem of the destination folder.
    if (!Id::FileExists(ContentPath)) fail(ContentPath, ENOENT);
    fail(APath, err);
}
