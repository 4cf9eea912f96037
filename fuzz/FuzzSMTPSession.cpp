// Arbitrary client bytes through a whole SMTP session on a scripted I/O
// handler, in this thread: the first byte picks how the bytes are cut into
// reads, the rest is the dialogue; then the client closes. The session must
// end (a hang is caught by libFuzzer's time limit), answer with whole CR LF
// lines and report its end exactly once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Protocols/IdSMTPServer.h"
#include "fuzz/FuzzSupport.h"
#include "tests/Core/ScriptedIOHandler.h"

namespace {

struct Server {
    Server() {
        smtp.OnUserLogin = [](TIdSMTPServerContext&, const std::string&, const std::string&,
                              bool& VAuthenticated) { VAuthenticated = true; };
        smtp.OnMailFrom = [](TIdSMTPServerContext&, const std::string&, TIdMailFromReply& VAction) {
            VAction = mfAccept;
        };
        smtp.OnRcptTo = [](TIdSMTPServerContext&, const std::string&, TIdRCPToReply& VAction, std::string&) {
            VAction = rtAccept;
        };
        smtp.OnMsgReceive = [](TIdSMTPServerContext&, TStream& AMsg, TIdDataReply& VAction) {
            (void)AMsg.ReadRest();
            VAction = drAccepted;
        };
        smtp.OnDisconnect = [this](TIdContext&) { ++disconnects; };
    }
    TIdSMTPServer smtp;
    long disconnects = 0;
};

Server& TheServer() {
    static Server* server = new Server;  // lives until the process ends
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize == 0) return 0;
    Server& server = TheServer();
    const std::size_t chunk = AData[0] == 0 ? std::string::npos : AData[0];
    TScriptedIOHandler io;
    io.Feed(std::string(reinterpret_cast<const char*>(AData) + 1, ASize - 1), chunk);
    const long before = server.disconnects;
    try {
        server.smtp.RunSession(io);
    } catch (const EIdException&) {
        // a session ended by an error ends quietly, as on a connection thread
    }
    if (server.disconnects != before + 1) fuzz::Fail("the session's end was not reported once");
    std::string sent;
    for (const std::string& s : io.Sends) sent += s;
    if (!sent.empty() && sent.compare(sent.size() - 2, 2, "\r\n") != 0)
        fuzz::Fail("a reply without its line end");
    return 0;
}
