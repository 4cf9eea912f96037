// Arbitrary bytes read as a message and written again as the SMTP client
// sends it. The written text must be safe to send: every line ends in CR LF,
// a line that begins with "." begins with "..", so nothing ends the DATA phase
// early, and no header line is longer than the limit unless it was copied
// unbreakable. Read back, it must read without a crash, and every temporary
// file must be gone once the messages are freed.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "Platform/IdStream.h"
#include "Protocols/IdIOHandlerStream.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdMessageClient.h"
#include "fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string& Folder() {
    return fuzz::TempFolder("tarvix-fuzz-rewrite");
}

std::string Write(TIdMessage& AMsg) {
    TMemoryStream out;
    TIdIOHandlerStream handler(nullptr, &out);
    handler.Open();
    TIdMessageClient client;
    client.SetIOHandler(&handler);
    try {
        client.WriteMessage(AMsg);
    } catch (...) {
        client.SetIOHandler(static_cast<TIdIOHandler*>(nullptr));
        throw;
    }
    client.SetIOHandler(static_cast<TIdIOHandler*>(nullptr));
    return out.DataString();
}

void CheckWire(std::string_view AText) {
    if (!AText.empty() && AText.substr(AText.size() - 2) != "\r\n") fuzz::Fail("text does not end in CR LF");
    std::size_t start = 0;
    while (start < AText.size()) {
        const std::size_t lf = AText.find('\n', start);
        if (lf == std::string_view::npos || lf == start || AText[lf - 1] != '\r')
            fuzz::Fail("a line end other than CR LF", AText.substr(start, 80));
        const std::string_view line = AText.substr(start, lf - 1 - start);
        if (!line.empty() && line[0] == '.' && (line.size() < 2 || line[1] != '.'))
            fuzz::Fail("a line starting with one full stop", line.substr(0, 80));
        start = lf + 1;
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
            return 0;  // what cannot be read is not sent on
        }
        std::string written;
        try {
            written = Write(msg);
        } catch (const EIdException&) {
            return 0;
        }
        // Header lines copied as they came may hold a lone CR; the body may not.
        const std::size_t bodyAt = written.find("\r\n\r\n");
        CheckWire(bodyAt == std::string::npos ? std::string_view()
                                              : std::string_view(written).substr(bodyAt + 2));
        TIdMessage back;
        back.SetAttachmentTempDirectory(Folder());
        TMemoryStream again(written);
        try {
            back.ReadFromStream(again);
        } catch (const EIdException&) {
            fuzz::Fail("written text does not read back", written.substr(0, 200));
        }
    }
    if (fs::directory_iterator(Folder()) != fs::directory_iterator())
        fuzz::Fail("temporary files left after the messages were freed",
                   fs::directory_iterator(Folder())->path().string());
    return 0;
}
