/*
 * Keeps attachment content in a TSpillStream created on demand. Reading makes an empty one when
 * nothing was stored. Storing always starts a fresh one that uses the message's temporary folder.
 * Saving copies the content from its start into a new file.
 */
#include "Protocols/IdAttachmentMemory.h"

#include <errno.h>

#include <cstring>

#include "Platform/IdFileUtils.h"
#include "Protocols/IdMessage.h"

TIdAttachmentMemory::TIdAttachmentMemory(TIdMessageParts* ACollection, std::size_t AThreshold)
    : TIdAttachment(ACollection), FThreshold(AThreshold) {}

TStream& TIdAttachmentMemory::OpenReadStream() {
    // Made with the threshold only, so an attachment that was never stored reads as empty.
    if (!FContent) FContent = std::make_unique<TSpillStream>(FThreshold);
    FContent->SetPosition(0);
    return *FContent;
}

TStream& TIdAttachmentMemory::OpenStoreStream() {
    TIdMessage* msg = OwnerMessage();
    FContent.reset();
    FContent =
        std::make_unique<TSpillStream>(FThreshold, msg ? msg->AttachmentTempDirectory() : std::string());
    return *FContent;
}

void TIdAttachmentMemory::StoreToFile(const std::string& APath) {
    if (APath.empty())
        throw EIdException("Error saving attachment. (no file name): " + std::string(std::strerror(ENOENT)));
    TStream& content = OpenReadStream();
    if (!Id::StoreStreamNoReplace(content, APath))
        throw EIdException("Error saving attachment. " + APath + ": " + std::strerror(errno));
}

std::size_t TIdAttachmentMemory::MemoryHeld() const {
    return FContent && !FContent->Spilled() ? std::size_t(FContent->Size()) : 0;
}
