// The program's session policy on a running IdSMTPServer1: logins, senders
// and recipients accepted, the password kept for the pipeline, the console
// lines, and the idle limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "FakeView.h"
#include "app/Main.h"
#include "tests/LoopbackListener.h"
#include "tests/Protocols/LoopbackClient.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a temporary folder, a settings file that listens on a free loopback port, and a
// form whose disconnect and message events are counted and recorded under Lock.
class SessionHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folders.
        Dir = fs::temp_directory_path() / ("tarvix-session-" + std::to_string(::getpid()));
        fs::create_directories(Dir);
        Port = FreeLoopbackPort();
        // Written before the form is made; FormCreate reads the file again, so a test may rewrite
        // it first (as the idle test does).
        std::ofstream(Ini()) << "[AppSettings]\nListenPort=" << Port << "\n";
        MakeForm();
    }
    // A new form on the settings file, its events counted and recorded.
    void MakeForm() {
        // The old form goes first, so only one server at a time holds Port.
        Form.reset();
        Form = std::make_unique<TForm1>(View, Dir.string(), Ini());
        // Count ended sessions after the form's own handler has run.
        auto formHandler = Form->IdSMTPServer1.OnDisconnect;
        Form->IdSMTPServer1.OnDisconnect = [this, formHandler](TIdContext& AContext) {
            formHandler(AContext);
            std::lock_guard<std::mutex> lock(Lock);
            ++Ended;
            Changed.notify_all();
        };
        // This replaces whatever message handler the form set, so messages are only recorded,
        // never saved or relayed.
        Form->IdSMTPServer1.OnMsgReceive = [this](TIdSMTPServerContext& ASender, TStream&, TIdDataReply&) {
            std::lock_guard<std::mutex> lock(Lock);
            Passwords.push_back(ASender.Password());
            std::vector<std::string> recipients;
            for (int i = 0; i < ASender.Recipients().Count(); ++i)
                recipients.push_back(ASender.Recipients()[i].Address());
            Envelopes.push_back(recipients);
        };
    }
    // The form is destroyed before its folder is removed; errors from the removal are ignored.
    void TearDown() override {
        Form.reset();
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
    std::string Ini() const { return (Dir / "tarvix-smtp.ini").string(); }

    // Gives up after ten seconds and returns false; Ended counts every session ended since SetUp,
    // across forms.
    bool WaitEnded(int ACount) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(10), [&] { return Ended >= ACount; });
    }

    fs::path Dir;
    int Port = 0;
    TFakeView View;
    std::unique_ptr<TForm1> Form;
    std::mutex Lock;
    std::condition_variable Changed;
    int Ended = 0;
    std::vector<std::string> Passwords;
    std::vector<std::vector<std::string>> Envelopes;  // the RCPT addresses of each message
};

// A time stamp (anything not starting with a blank), then " client disconnected".
bool IsDisconnectLine(const std::string& ALine) {
    // Needs at least one character before the tail, and the first character must not be
    // whitespace.
    static const std::string tail = " client disconnected";
    return ALine.size() > tail.size() && !std::isspace(static_cast<unsigned char>(ALine[0])) &&
           ALine.compare(ALine.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(SessionHandlers, EverythingIsAcceptedAndTheLoginPasswordKept) {
    Form->FormCreate();
    ASSERT_TRUE(Form->IdSMTPServer1.Active());
    {
        TLoopbackClient client(Port);
        // ReadReply joins the lines of a multi-line reply with "\n", as in the EHLO row below.
        EXPECT_EQ(client.ReadReply(), "220 Welcome to the SMTP Server");
        const std::pair<std::string, std::string> dialogue[] = {
            {"EHLO pc1", "250-Hello pc1\n250-AUTH LOGIN\n250 ENHANCEDSTATUSCODES"},
            {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
            {"YW55Ym9keQ==", "334 UGFzc3dvcmQ6"},            // "anybody"
            {"IGRvYyBwdyA=", "235 2.7.0  welcome anybody"},  // " doc pw "
            {"MAIL FROM:<nobody@nowhere.invalid>", "250 2.1.0 nobody@nowhere.invalid Address Okay"},
            {"RCPT TO:Somebody <r1@example.org>", "250 2.1.5 r1@example.org Address Okay"},
            {"RCPT TO:<r2@example.org>", "250 2.1.5 r2@example.org Address Okay"},
            {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
            {"x\r\n.", "250 Ok"},
            // The password stays for the next message of the session...
            {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
            {"y\r\n.", "250 Ok"},
            // ...until a reset.
            {"RSET", "250 Ok"},
            {"MAIL FROM:<s@x>", "250 2.1.0 s@x Address Okay"},
            {"RCPT TO:<r3@example.org>", "250 2.1.5 r3@example.org Address Okay"},
            {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
            {"z\r\n.", "250 Ok"},
            {"QUIT", "221 Signing Off"},
        };
        for (const auto& [line, reply] : dialogue) {
            SCOPED_TRACE(line);
            client.SendLine(line);
            EXPECT_EQ(client.ReadReply(), reply);
        }
    }
    ASSERT_TRUE(WaitEnded(1));
    {
        std::lock_guard<std::mutex> lock(Lock);
        // The first two messages of the session carry the login password, blanks included; after
        // RSET the third carries "".
        EXPECT_EQ(Passwords, (std::vector<std::string>{" doc pw ", " doc pw ", ""}));
    }
    View.Drain();
    // The console lists newest first: the disconnect, then the recipients in reverse order, with
    // "Server Started" the oldest of the five.
    ASSERT_GE(View.Status.size(), 5u);
    EXPECT_TRUE(IsDisconnectLine(View.Status[0])) << View.Status[0];
    EXPECT_EQ(View.Status[1], "Rcpt to: r3@example.org");
    EXPECT_EQ(View.Status[2], "Rcpt to: r2@example.org");
    EXPECT_EQ(View.Status[3], "Rcpt to: r1@example.org");
    EXPECT_EQ(View.Status[4], "Server Started");
}

// An address without a domain can be neither saved for nor relayed once a
// relay host is set: it is refused at its own RCPT, and the session's other
// recipients still get the message. Without a relay host it names a folder.
TEST_F(SessionHandlers, AnAddressWithoutDomainIsRefusedAtItsRcptWhenMailIsRelayed) {
    struct Case {
        std::string host, reply;
        std::vector<std::string> envelope;
    } cases[] = {
        {"127.0.0.1",
         "550 5.1.3 postmaster has no domain: only addresses with a domain are accepted",
         {"a@b.example"}},
        {"", "250 2.1.5 postmaster Address Okay", {"postmaster", "a@b.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The host is read at FormCreate, so each case rewrites the settings and makes a new form.
        std::ofstream(Ini()) << "[AppSettings]\nListenPort=" << Port << "\nSMTPHost=" << c.host << "\n";
        MakeForm();
        Form->FormCreate();
        ASSERT_TRUE(Form->IdSMTPServer1.Active());
        {
            TLoopbackClient client(Port);
            client.ReadReply();
            const std::pair<std::string, std::string> dialogue[] = {
                {"EHLO pc1", "250-Hello pc1\n250-AUTH LOGIN\n250 ENHANCEDSTATUSCODES"},
                {"MAIL FROM:<s@x.example>", "250 2.1.0 s@x.example Address Okay"},
                {"RCPT TO:<postmaster>", c.reply},
                {"RCPT TO:<a@b.example>", "250 2.1.5 a@b.example Address Okay"},
                {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
                {"x\r\n.", "250 Ok"},
                {"QUIT", "221 Signing Off"},
            };
            for (const auto& [line, reply] : dialogue) {
                SCOPED_TRACE(line);
                client.SendLine(line);
                EXPECT_EQ(client.ReadReply(), reply);
            }
        }
        // The form is destroyed before the next case starts another server on the same port;
        // Envelopes.back() is this case's message.
        Form.reset();
        std::lock_guard<std::mutex> lock(Lock);
        ASSERT_FALSE(Envelopes.empty());
        // With a relay host, the refused recipient is missing from the envelope; without one, both
        // addresses are delivered in RCPT order.
        EXPECT_EQ(Envelopes.back(), c.envelope);
    }
}

TEST_F(SessionHandlers, ASessionEndedByTheClientIsReportedOnce) {
    Form->FormCreate();
    {
        // The client closes the connection when it goes out of scope, without sending QUIT.
        TLoopbackClient client(Port);
        client.ReadReply();
        client.SendLine("HELO pc1");
        EXPECT_EQ(client.ReadReply(), "250 Hello pc1");
    }
    ASSERT_TRUE(WaitEnded(1));
    // Switching the server off after the client has left must not report that session a second
    // time.
    Form->btnServerOffClick();
    View.Drain();
    EXPECT_EQ(std::count_if(View.Status.begin(), View.Status.end(), IsDisconnectLine), 1);
}

TEST_F(SessionHandlers, SilentSessionMeetsTheIdleLimit) {
    // The default holds before FormCreate, in milliseconds.
    EXPECT_EQ(Form->IdSMTPServer1.IdleTimeout(), 5 * 60 * 1000);  // RFC 5321's five minutes until read
    std::ofstream(Ini()) << "[AppSettings]\nListenPort=" << Port << "\nIdleTimeout=1\n";
    Form->FormCreate();
    // FormCreate reads the setting in seconds and stores milliseconds: 1 becomes 1000.
    EXPECT_EQ(Form->IdSMTPServer1.IdleTimeout(), 1000);  // the setting, in seconds
    TLoopbackClient client(Port);
    client.ReadReply();
    client.SendLine("EHLO pc1");
    // The EHLO reply; the next reply comes only after a silent second.
    client.ReadReply();
    EXPECT_EQ(client.ReadReply(), "421 4.4.2 Idle timeout");
    EXPECT_TRUE(client.ReadsClosed());
    ASSERT_TRUE(WaitEnded(1));
    View.Drain();
    EXPECT_TRUE(IsDisconnectLine(View.Status.at(0))) << View.Status.at(0);
}

}  // namespace
