#include <gtest/gtest.h>

#include "../Protocols/LoopbackClient.h"
#include "FakeView.h"
#include "Platform/IdFileSystem.h"
#include "TestFolder.h"
#include "app/Main.h"

namespace {

// The form's own SMTP server on a loopback port, with the form's handlers:
// what a client hears back after the message pipeline ran.
TEST(MsgReceive, ClientHearsWhetherTheMessageWasHandled) {
    const std::string attachment =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
        "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nJVBERi0=\r\n--B--\r\n";
    struct Case {
        const char* what;
        std::string message;
        bool blockFolder;
        std::string reply;
    } cases[] = {
        {"detached", "To: scans@office.example\r\n" + attachment, false, "250 Ok"},
        {"no To address", "Subject: none\r\n" + attachment, false, "554 4.2.0  Transaction failed"},
        {"detaching failed", "To: scans@office.example\r\n" + attachment, true,
         "451 4.3.0 Local Processing Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTestFolder dir;
        if (c.blockFolder) dir.Write("scans", "a file where the folder belongs");
        TFakeView view;
        TForm1 form(view, dir.Path(), dir.Path() + "missing.ini");
        auto& binding = form.IdSMTPServer1.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(0);
        form.IdSMTPServer1.SetActive(true);
        {
            TLoopbackClient client(binding.Port());
            client.ReadReply();
            for (const char* line :
                 {"EHLO tester", "MAIL FROM:<s@office.example>", "RCPT TO:<scans@office.example>", "DATA"})
                client.SendLine(line), client.ReadReply();
            client.Send(c.message + ".\r\n");
            EXPECT_EQ(client.ReadReply(), c.reply);
            client.SendLine("QUIT");
            client.ReadReply();
        }
        form.IdSMTPServer1.SetActive(false);
        EXPECT_EQ(Id::DirectoryExists(dir.Path() + "scans") && !c.blockFolder, c.reply == "250 Ok");
    }
}

}  // namespace
