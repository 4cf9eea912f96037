#pragma once
// An attachment whose content is held in memory up to a threshold and in an
// unnamed temporary file past it: a small attachment costs no file at all
// until it is saved, a large one no more memory than the threshold.
#include <cstddef>
#include <memory>
#include <string>

#include "Platform/IdSpillStream.h"
#include "Protocols/IdAttachment.h"

class TIdAttachmentMemory : public TIdAttachment {
public:
    explicit TIdAttachmentMemory(TIdMessageParts* ACollection,
                                 std::size_t AThreshold = TSpillStream::DefaultThreshold);

    // The content from its start; empty when nothing was stored.
    TStream& OpenReadStream() override;
    void CloseReadStream() override {}
    // Empties the content. The temporary file, when one is needed, goes into
    // the message's AttachmentTempDirectory or the system's temporary folder.
    TStream& OpenStoreStream() override;
    void CloseStoreStream() override {}
    // Writes the content to a new file; never replaces an existing one.
    // Throws EIdException "Error saving attachment. <path>: <system reason>"
    // on any failure, leaving nothing at APath.
    void StoreToFile(const std::string& APath) override;

    // Bytes of content held in memory (none once it moved to its file).
    std::size_t MemoryHeld() const;

private:
    std::size_t FThreshold;
    std::unique_ptr<TSpillStream> FContent;
};
