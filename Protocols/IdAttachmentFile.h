#pragma once
// An attachment whose content lives in a file: either a temporary file the
// part created and deletes again, or an existing file it never deletes.
#include <memory>
#include <string>

#include "Protocols/IdAttachment.h"
#include "Protocols/IdGlobalProtocols.h"

class TIdAttachmentFile : public TIdAttachment {
public:
    // APath (may be empty) names an existing content file; Filename becomes
    // its last component. Such a file is never deleted by the part.
    explicit TIdAttachmentFile(TIdMessageParts* ACollection, const std::string& APath = {});
    // Deletes an owned temporary content file (failures ignored).
    ~TIdAttachmentFile() override;

    std::string ContentPath;
    // True when ContentPath is a temporary file made by OpenStoreStream.
    bool OwnsStoredFile() const { return FStoredFile.Owns(); }
    // Set by CloseStoreStream when the written file was gone right afterwards.
    bool Blocked = false;

    // Opens ContentPath for reading with other writers denied.
    TStream& OpenReadStream() override;
    void CloseReadStream() override;
    // Creates a new temporary file ("Tarvix" + 8 hex digits + ".tmp" in the
    // message's AttachmentTempDirectory or the system's temporary folder),
    // exclusively and readable by the owner only: a name that exists (also as
    // a link) is never opened, the next free name is taken instead. Writes are
    // buffered. Throws EIdFileOpenError when no file can be created.
    TStream& OpenStoreStream() override;
    // Flushes and closes the store; throws the write error when the flush
    // fails. Sets Blocked when the file is gone; with the message's
    // ExceptionOnBlockedAttachments that throws EIdMessageCannotLoad
    // "Attachment <path> is blocked.".
    void CloseStoreStream() override;
    // Copies the content to a new file; never replaces an existing one.
    // Throws EIdException "Error saving attachment. <path>: <system reason>"
    // on any failure (the path is APath, or the stored content's path when
    // that is gone), leaving nothing at APath.
    void StoreToFile(const std::string& APath) override;

private:
    // Declared before the stream, so that the file is closed before it is deleted.
    TIdOwnedFile FStoredFile;
    std::unique_ptr<TStream> FStream;
};
