/*
 * Runs the form's SMTP server end to end over loopback. Each case writes an ini into a fresh test
 * folder, builds the form, binds the server to a free port and sends one message with a PDF
 * attachment. It then checks the reply to DATA and which subfolder got a file, showing that the
 * envelope recipient, not the To header, picks the folder.
 */
#include <gtest/gtest.h>

#include "../Protocols/LoopbackClient.h"
#include "FakeView.h"
#include "Platform/IdFileSystem.h"
#include "TestFolder.h"
#include "app/Main.h"

namespace {

// The form's own SMTP server on a loopback port, with the form's handlers:
// what a client hears back after the message pipeline ran, and where the
// message went.
TEST(MsgReceive, ClientHearsWhetherAndWhyTheMessageWasHandled) {
    // A multipart message with one base64 part of type application/pdf, named a.pdf.
    const std::string attachment =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
        "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nJVBERi0=\r\n--B--\r\n";
    // Even with these settings, each case that uses them still expects the envelope's rcpt folder,
    // never scans.
    const std::string relay = "SMTPHost=relay.example\r\nDetachDomain=office.example\r\n";
    struct Case {
        const char* what;
        std::string settings;
        std::string message;
        bool blockFolder;
        std::string reply;
        const char* folder;  // where the attachment lands, if anywhere
    } cases[] = {
        {"the envelope decides, not the To header", "", "To: scans@office.example\r\n" + attachment, false,
         "250 Ok", "rcpt"},
        {"no To header: routed by the envelope", relay, "Subject: none\r\n" + attachment, false, "250 Ok",
         "rcpt"},
        {"an empty group: routed by the envelope", relay, "To: undisclosed-recipients:;\r\n" + attachment,
         false, "250 Ok", "rcpt"},
        {"a To address without domain decides nothing", relay, "To: scans\r\n" + attachment, false, "250 Ok",
         "rcpt"},
        {"detaching failed", "", "To: scans@office.example\r\n" + attachment, true,
         "451 4.3.0 Local Processing Error", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTestFolder dir;
        // A plain file named rcpt stands where the folder would be created, so the case expects a
        // 451 reply and no folder holding the attachment.
        if (c.blockFolder) dir.Write("rcpt", "a file where the folder belongs");
        dir.Write("tarvix-smtp.ini", "[AppSettings]\r\nListenPort=0\r\n" + c.settings);
        TFakeView view;
        TForm1 form(view, dir.Path(), dir.Path() + "tarvix-smtp.ini");
        form.FormCreate();  // port 0 is refused: the server starts below on a free port
        auto& binding = form.IdSMTPServer1.Bindings().Add();
        binding.SetIP("127.0.0.1");
        // Port 0 lets the system pick a free port, which binding.Port() reads once the server is
        // active.
        binding.SetPort(0);
        form.IdSMTPServer1.SetActive(true);
        {
            TLoopbackClient client(binding.Port());
            // Reads the server greeting before the first command.
            client.ReadReply();
            for (const char* line :
                 {"EHLO tester", "MAIL FROM:<s@office.example>", "RCPT TO:<rcpt@office.example>", "DATA"})
                client.SendLine(line), client.ReadReply();
            // The lone dot ends DATA; the reply to it carries the pipeline's result.
            client.Send(c.message + ".\r\n");
            EXPECT_EQ(client.ReadReply(), c.reply);
            client.SendLine("QUIT");
            client.ReadReply();
        }
        form.IdSMTPServer1.SetActive(false);
        // The expected folder must exist and hold a file; the other must be absent or empty. With
        // a null folder, neither may hold one.
        for (const char* folder : {"scans", "rcpt"}) {
            const bool expected = c.folder && std::string(c.folder) == folder;
            EXPECT_EQ(Id::DirectoryExists(dir.Path() + folder) && !Id::ListDir(dir.Path() + folder).empty(),
                      expected)
                << folder;
        }
    }
}

}  // namespace
