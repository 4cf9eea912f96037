// Arbitrary bytes as a message through ReadFromStream. Afterwards every
// attachment's temporary file must lie in the message's temporary folder and
// every Filename must be one path component; once the message is freed the
// folder must be empty again.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "Platform/IdStream.h"
#include "Protocols/IdAttachmentFile.h"
#include "Protocols/IdMessage.h"
#include "fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string& Folder() {
    return fuzz::TempFolder("tarvix-fuzz-reader");
}

void CheckParts(TIdMessage& AMsg) {
    for (int i = 0; i < AMsg.Parts().Count(); ++i) {
        auto* attachment = dynamic_cast<TIdAttachment*>(&AMsg.Parts()[i]);
        if (!attachment) continue;
        const std::string& name = attachment->Filename;
        if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
            fuzz::Fail("Filename is not one path component", name);
        auto* file = dynamic_cast<TIdAttachmentFile*>(attachment);
        if (!file || file->ContentPath.empty()) continue;
        if (fs::path(file->ContentPath).parent_path() != fs::path(Folder()))
            fuzz::Fail("attachment file outside the temporary folder", file->ContentPath);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    {
        TIdMessage msg;
        msg.SetAttachmentTempDirectory(Folder());
        TMemoryStream stream(std::string(reinterpret_cast<const char*>(AData), ASize));
        try {
            msg.ReadFromStream(stream);
        } catch (const EIdException&) {
            // unreadable content is reported as an error; the parts read stay
        }
        CheckParts(msg);
    }
    if (fs::directory_iterator(Folder()) != fs::directory_iterator())
        fuzz::Fail("temporary files left after the message was freed",
                   fs::directory_iterator(Folder())->path().string());
    return 0;
}
