// Writes messages the way the SMTP client does, into memory, for the writer
// tests and the round trips.
#pragma once

#include <string>
#include <string_view>

#include "Platform/IdStream.h"
#include "Protocols/IdIOHandlerStream.h"
#include "Protocols/IdMessage.h"
#include "Protocols/IdMessageClient.h"

namespace tarvix_test {

class TMessageWriter {
    // Declared first: the client's handler must outlive the client.
    TMemoryStream FOut;
    TIdIOHandlerStream FHandler;

public:
    TMessageWriter() : FHandler(nullptr, &FOut) {
        FHandler.Open();
        Client.SetIOHandler(&FHandler);
    }

    // The DATA text of AMsg (dot-stuffed, without the closing ".").
    std::string Write(TIdMessage& AMsg) {
        FOut.Clear();
        Client.WriteMessage(AMsg);
        return FOut.DataString();
    }

    // What was written since the last Write.
    const std::string& Output() const { return FOut.DataString(); }

    TIdMessageClient Client;
};

// The message as the receiving server stores it: a leading "." of a line removed.
inline std::string Unstuff(std::string_view AData) {
    std::string out;
    out.reserve(AData.size());
    bool lineStart = true;
    for (std::size_t i = 0; i < AData.size(); ++i) {
        if (lineStart && AData[i] == '.') {
            lineStart = false;
            continue;
        }
        out += AData[i];
        lineStart = AData[i] == '\n';
    }
    return out;
}

}  // namespace tarvix_test
