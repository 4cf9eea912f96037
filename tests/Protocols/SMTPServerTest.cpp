// The SMTP server: replies per command and session state, the action tables,
// the idle and junk limits and whole dialogues cut and failed anywhere run on
// a scripted I/O handler in one thread; message capture, reply buffering, the
// trace header, hostile clients and refusals at accept over loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/IdIntercept.h"
#include "Platform/IdClock.h"
#include "Platform/IdReverseLookup.h"
#include "Protocols/IdSMTPServer.h"
#include "tests/Core/FailingThreads.h"
#include "tests/Core/ScriptedIOHandler.h"
#include "tests/FileSizeLimit.h"
#include "tests/Protocols/LoopbackClient.h"

namespace {

// What the handlers saw at DATA time, per message.
struct TReceived {
    // The whole stream the message handler was given, read with ReadRest; it begins with the trace
    // header only when OnReceived leaves the header text non-empty, and the fixture's own
    // OnReceived always empties it.
    std::string Message;
    std::string Sender;
    // The Text() of each recipient item, which keeps a display name and quotes as the client sent
    // them, unlike the bare addresses that OnRcptTo receives (compare the two checks in
    // MessageIsCapturedDotUnstuffed).
    std::vector<std::string> Recipients;
    std::string UserName;
    std::string Password;
    // Taken at delivery time, so it shows whether a login was still in force after any RSET or
    // second EHLO that came before the message.
    bool LoggedIn = false;
};

// Fixture for both the scripted and the socket tests. SetUp installs handlers that record what
// each callback saw, under Lock, and that answer with the member actions. A test steers the
// replies by setting MailAction, RcptAction, DataAction or the data reply wording before the
// session runs, or under Lock while a socket session is live.
class SMTPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Accepts every user, records "user/password" and stores the password on the context, so
        // that OnMsgReceive can later see whether the login lasted. An empty Logins list therefore
        // means this handler was never called.
        Server.OnUserLogin = [this](TIdSMTPServerContext& ASender, const std::string& AUser,
                                    const std::string& APassword, bool& VAuthenticated) {
            std::lock_guard<std::mutex> lock(Lock);
            Logins.push_back(AUser + "/" + APassword);
            ASender.SetPassword(APassword);
            VAuthenticated = true;
        };
        Server.OnMailFrom = [this](TIdSMTPServerContext&, const std::string& AAddress,
                                   TIdMailFromReply& VAction) {
            std::lock_guard<std::mutex> lock(Lock);
            MailFroms.push_back(AAddress);
            VAction = MailAction;
        };
        // VForward is set on every call, so the forward-address action (4 in RcptActions) has an
        // address to quote in its 521 reply; the other actions leave it unused.
        Server.OnRcptTo = [this](TIdSMTPServerContext&, const std::string& AAddress, TIdRCPToReply& VAction,
                                 std::string& VForward) {
            std::lock_guard<std::mutex> lock(Lock);
            RcptTos.push_back(AAddress);
            VAction = RcptAction;
            VForward = "fwd@example.org";
        };
        // Empties the trace header text, so captured messages start with the client's own bytes.
        // Tests that check the header replace this handler.
        Server.OnReceived = [](TIdSMTPServerContext&, std::string& AReceived) { AReceived.clear(); };
        // Copies the message and the context's state at delivery time. The copy is built before
        // Lock is taken; the action and the optional wording are read under Lock, so a test thread
        // can change the wording between messages.
        Server.OnMsgReceive = [this](TIdSMTPServerContext& ASender, TStream& AMsg, TIdDataReply& LAction) {
            TReceived r;
            r.Message = AMsg.ReadRest();
            r.Sender = ASender.Sender();
            for (const auto& item : ASender.Recipients()) r.Recipients.push_back(item->Text());
            r.UserName = ASender.UserName();
            r.Password = ASender.Password();
            r.LoggedIn = ASender.LoggedIn();
            std::lock_guard<std::mutex> lock(Lock);
            Received.push_back(r);
            LAction = DataAction;
            // Wording is passed only when a test set some, and either part may be empty. The
            // server then decides which parts it uses, as MessageHandlerWordsTheDataReply shows.
            if (!DataReplyCode.empty() || !DataReplyText.empty())
                ASender.SetDataReplyText(DataReplyCode, DataReplyText);
        };
        // Counts ended sessions and wakes WaitDisconnects. The count also shows that a refused
        // connection, or a session that never got its greeting out, raises no disconnect.
        Server.OnDisconnect = [this](TIdContext&) {
            std::lock_guard<std::mutex> lock(Lock);
            ++Disconnects;
            Changed.notify_all();
        };
    }

    // Binds loopback with port 0 so the system picks a free port. The binding's Port() is read
    // only after activation, once the socket is bound.
    void Start() {
        auto& binding = Server.Bindings().Add();
        binding.SetIP("127.0.0.1");
        binding.SetPort(0);
        Server.SetActive(true);
        Port = binding.Port();
    }

    // Stops the server before the members its handlers capture are destroyed.
    void TearDown() override { Server.SetActive(false); }

    // Sends each line of ASession and reads its reply (none for the message
    // lines between a 354 and the "." line).
    // Greeting, EHLO, MAIL, RCPT and DATA: the client may send message text next.
    void BeginData(TLoopbackClient& AClient) {
        // The greeting comes first, because the server speaks before the client sends anything.
        AClient.ReadReply();
        Play(AClient, {"EHLO pc1", "MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA"});
    }

    // Reads one reply per command line and one for the closing "." line. Message lines after a 354
    // get none, so a read after such a line would wait for a reply that never comes.
    void Play(TLoopbackClient& AClient, const std::vector<std::string>& ASession) {
        bool inData = false;
        for (const std::string& line : ASession) {
            AClient.SendLine(line);
            if (inData) {
                if (line != ".") continue;
                inData = false;
            }
            std::string reply = AClient.ReadReply();
            // Only a reply starting with 354 switches to message mode; a refused DATA, such as a
            // 503, keeps the following lines as commands.
            inData = reply.rfind("354", 0) == 0;
        }
    }

    // One whole session on this thread over a scripted handler, no socket:
    // the client's bytes in chunks of AChunk, then the client closes (or,
    // with AKeepOpen, goes silent). The server's replies, lines of one reply
    // joined by "\n". An error that ends the session is the caller's to see
    // in AError.
    std::vector<std::string> Session(const std::string& ABytes, std::size_t AChunk = std::string::npos,
                                     bool AKeepOpen = false, std::string* AError = nullptr) {
        // Feed cuts the bytes into chunks of AChunk, where npos means a single chunk. Once the
        // last chunk is taken the handler reports the close, or with KeepOpen a time-out, as
        // IdleSessionIsClosed relies on.
        TScriptedIOHandler io;
        io.Feed(ABytes, AChunk);
        io.KeepOpen = AKeepOpen;
        RunScripted(io, AError);
        return SplitReplies(io.Sends);
    }

    // Server.RunSession drives one session on the calling thread. An EIdException that escapes it
    // marks the end of the session: it is kept in AError when asked for and otherwise dropped, so
    // callers just compare the replies.
    void RunScripted(TIdIOHandler& AIO, std::string* AError = nullptr) {
        try {
            Server.RunSession(AIO);
        } catch (const EIdException& e) {
            if (AError) *AError = e.what();
        }
    }

    // Joins all sends first, since one reply may span several sends and one send may hold several
    // replies. It then cuts at CR LF and closes a reply at a line whose fourth character is not
    // '-'. Example: "250-A\r\n250 B\r\n" gives the single reply "250-A\n250 B". A tail without CR
    // LF is dropped.
    static std::vector<std::string> SplitReplies(const std::vector<std::string>& ASends) {
        std::string all;
        for (const std::string& s : ASends) all += s;
        std::vector<std::string> replies;
        std::string reply;
        for (std::size_t p = 0, e; (e = all.find("\r\n", p)) != std::string::npos; p = e + 2) {
            const std::string line = all.substr(p, e - p);
            reply += reply.empty() ? line : "\n" + line;
            // A line shorter than four characters also ends a reply, so a bare code or an empty
            // line cannot merge into the next reply.
            if (line.size() < 4 || line[3] != '-') replies.push_back(std::move(reply)), reply.clear();
        }
        return replies;
    }

    // Ends every line, the last one included, with CR LF, so {"EHLO pc1"} becomes "EHLO pc1\r\n".
    static std::string Lines(const std::vector<std::string>& ALines) {
        std::string bytes;
        for (const std::string& line : ALines) bytes += line + "\r\n";
        return bytes;
    }

    // Plays ASession and then ALine as one script and returns the reply to
    // ALine (the message lines between a 354 and the "." line get none).
    std::string ReplyAfter(const std::vector<std::string>& ASession, const std::string& ALine) {
        std::vector<std::string> all = ASession;
        all.push_back(ALine);
        const std::vector<std::string> replies = Session(Lines(all));
        // A script that got no reply at all, not even the greeting, yields "<nothing>", so the
        // failure shows up in the comparison instead of as an index past the end.
        if (replies.empty()) return "<nothing>";
        EXPECT_EQ(replies[0], "220 Welcome to the SMTP Server");
        std::size_t next = 1;
        bool inData = false;
        for (const std::string& line : ASession) {
            if (inData) {
                if (line != ".") continue;
                inData = false;
            }
            // Too few replies, for example when the server closed the session early, also yields
            // "<nothing>".
            if (next >= replies.size()) return "<nothing>";
            inData = replies[next++].rfind("354", 0) == 0;
        }
        return next < replies.size() ? replies[next] : "<nothing>";
    }

    // Waits up to five seconds for the total count to reach ACount; the count runs from the start
    // of the fixture, not from this call. Returns false on time-out.
    bool WaitDisconnects(int ACount) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(5), [&] { return Disconnects >= ACount; });
    }

    // Returns a copy made under the lock, so socket tests can inspect messages while server
    // threads may still be appending.
    std::vector<TReceived> ReceivedCopy() {
        std::lock_guard<std::mutex> lock(Lock);
        return Received;
    }

    TIdSMTPServer Server;
    int Port = 0;
    // Guards the records the handlers write from server threads and the steering fields they read.
    std::mutex Lock;
    // Notified on each disconnect; WaitDisconnects waits on it.
    std::condition_variable Changed;
    std::vector<std::string> Logins, MailFroms, RcptTos;
    std::vector<TReceived> Received;
    int Disconnects = 0;
    // The defaults accept everything. Tests change them before a session starts, or under Lock
    // while one is live.
    TIdMailFromReply MailAction = mfAccept;
    TIdRCPToReply RcptAction = rtAccept;
    TIdDataReply DataAction = drAccepted;
    std::string DataReplyCode, DataReplyText;
};

// Prefixes for ReplyAfter. The line under test follows them in the same script, so each case is a
// fresh session brought to this state.
const std::vector<std::string> Ehlo = {"EHLO pc1"};
const std::vector<std::string> Helo = {"HELO pc1"};
const std::vector<std::string> EhloMail = {"EHLO pc1", "MAIL FROM:<s@example.com>"};
const std::vector<std::string> HeloMail = {"HELO pc1", "MAIL FROM:<s@example.com>"};
const std::vector<std::string> EhloRcpt = {"EHLO pc1", "MAIL FROM:<s@example.com>",
                                           "RCPT TO:<r@example.org>"};
const std::vector<std::string> HeloRcpt = {"HELO pc1", "MAIL FROM:<s@example.com>",
                                           "RCPT TO:<r@example.org>"};

// One row of a reply table: the session played first, the line under test, and the exact reply
// expected, with its lines joined by "\n".
struct TReplyCase {
    const char* Name;
    std::vector<std::string> Session;
    std::string Line;
    std::string Reply;
};

TEST_F(SMTPServerTest, RepliesPerCommandAndState) {
    // Copies a prefix and appends further lines, so cases can extend the shared prefixes without
    // changing them.
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    // The expected texts are exact, spacing and letter case included. Most replies after EHLO
    // carry an enhanced code such as 5.5.0, and most after HELO or before any greeting do not;
    // NOOP and unknown commands are exceptions, as their rows show.
    const TReplyCase cases[] = {
        // Greetings
        {"ehlo", {}, "EHLO pc1", "250-Hello pc1\n250-AUTH LOGIN\n250 ENHANCEDSTATUSCODES"},
        {"ehlo twice", Ehlo, "EHLO pc2", "250-Hello pc2\n250-AUTH LOGIN\n250 ENHANCEDSTATUSCODES"},
        {"ehlo after helo", Helo, "EHLO pc2", "250-Hello pc2\n250-AUTH LOGIN\n250 ENHANCEDSTATUSCODES"},
        {"helo", {}, "HELO pc1", "250 Hello pc1"},
        {"helo lower case", {}, "helo pc1", "250 Hello pc1"},
        {"helo without name", {}, "HELO", "501 Syntax error in parameters or arguments"},
        {"helo twice", Helo, "HELO pc1", "503 Bad sequence of commands"},
        {"helo after ehlo", Ehlo, "HELO pc1", "503 5.5.0 Bad sequence of commands"},
        {"helo after ehlo and rset", with(Ehlo, {"RSET"}), "HELO pc1", "503 5.5.0 Bad sequence of commands"},
        {"helo after rset alone", {"RSET"}, "HELO pc1", "250 Hello pc1"},
        // NOOP, RSET, QUIT
        {"noop before greeting", {}, "NOOP", "250 2.0.0 Ok"},
        {"noop in helo session", Helo, "NOOP", "250 2.0.0 Ok"},
        {"rset", EhloRcpt, "RSET", "250 Ok"},
        {"quit", Ehlo, "QUIT", "221 Signing Off"},
        {"quit with text", {}, "QUIT now", "221 Signing Off"},
        // MAIL
        {"mail before greeting", {}, "MAIL FROM:<s@example.com>", "501 Polite people say HELO"},
        {"mail ehlo", Ehlo, "MAIL FROM:<s@example.com>", "250 2.1.0 s@example.com Address Okay"},
        {"mail helo", Helo, "MAIL FROM:<s@example.com>", "250 s@example.com Address Okay"},
        {"mail lower case", Ehlo, "mail from: Sam <s@example.com>", "250 2.1.0 s@example.com Address Okay"},
        {"mail no colon ehlo", Ehlo, "MAIL FROM <s@example.com>", "501 5.5.4 Invalid Syntax"},
        {"mail no colon helo", Helo, "MAIL FROM <s@example.com>", "501 Invalid Syntax"},
        {"mail restarts", EhloRcpt, "MAIL FROM:<t@example.com>", "250 2.1.0 t@example.com Address Okay"},
        {"mail bad address", Ehlo, "MAIL FROM:<a@b> x @ y", "501 5.1.7 @ Outside address"},
        // RCPT
        {"rcpt before greeting", {}, "RCPT TO:<r@example.org>", "503 Bad sequence of commands"},
        {"rcpt before mail", Ehlo, "RCPT TO:<r@example.org>", "503 5.5.0 Bad sequence of commands"},
        {"rcpt ehlo", EhloMail, "RCPT TO:<r@example.org>", "250 2.1.5 r@example.org Address Okay"},
        {"rcpt helo", HeloMail, "RCPT TO:<r@example.org>", "250 r@example.org Address Okay"},
        {"rcpt second", EhloRcpt, "rcpt to:r2@example.org", "250 2.1.5 r2@example.org Address Okay"},
        {"rcpt no colon", EhloMail, "RCPT r@example.org",
         "501 5.5.2 Command parameter error! Example: rcpt to:<a@b.c>"},
        {"rcpt after rset", with(EhloMail, {"RSET"}), "RCPT TO:<r@example.org>",
         "503 5.5.0 Bad sequence of commands"},
        {"rcpt after failed mail", with(EhloRcpt, {"MAIL FROM <x>"}), "RCPT TO:<r@example.org>",
         "503 5.5.0 Bad sequence of commands"},
        // DATA
        {"data before rcpt", EhloMail, "DATA", "503 5.5.0 Bad sequence of commands"},
        {"data ehlo", EhloRcpt, "DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
        {"data helo", HeloRcpt, "DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
        {"message end ehlo", with(EhloRcpt, {"DATA", "Subject: x", ""}), ".", "250 Ok"},
        {"message end helo", with(HeloRcpt, {"DATA", "x"}), ".", "250 Ok"},
        {"second data", with(EhloRcpt, {"DATA", "x", "."}), "DATA",
         "354 Start mail input; end with <CRLF>.<CRLF>"},
        {"data after mail restart", with(EhloRcpt, {"MAIL FROM:<t@example.com>"}), "DATA",
         "503 5.5.0 Bad sequence of commands"},
        {"data after failed mail", with(EhloRcpt, {"MAIL FROM <x>"}), "DATA",
         "503 5.5.0 Bad sequence of commands"},
        // AUTH
        {"auth before greeting", {}, "AUTH LOGIN", "503 Bad sequence of commands"},
        {"auth in helo session", Helo, "AUTH LOGIN", "503 Bad sequence of commands"},
        {"auth without mechanism", Ehlo, "AUTH", "500 5.0.0 'AUTH': command not understood."},
        {"auth login prompt", Ehlo, "AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {"auth password prompt", with(Ehlo, {"AUTH LOGIN"}), "dXNlcg==", "334 UGFzc3dvcmQ6"},
        {"auth login", with(Ehlo, {"AUTH LOGIN", "dXNlcg=="}), "c2VjcmV0", "235 2.7.0  welcome user"},
        {"auth login name trimmed", with(Ehlo, {"auth login", "IHVzZXIg"}), "c2VjcmV0",
         "235 2.7.0  welcome user"},
        {"auth empty user line", with(Ehlo, {"AUTH LOGIN"}), "", "535 5.7.0 Authentication Failed"},
        {"auth empty password line", with(Ehlo, {"AUTH LOGIN", "dXNlcg=="}), "  ",
         "535 5.7.0 Authentication Failed"},
        {"auth bad base64", with(Ehlo, {"AUTH LOGIN"}),
         "dXN\xff"
         "lcg==",
         "501 5.5.2 Cannot decode the response"},
        {"auth login initial response", Ehlo, "AUTH LOGIN dXNlcg==", "334 UGFzc3dvcmQ6"},
        {"auth login after initial response", with(Ehlo, {"AUTH LOGIN dXNlcg=="}), "c2VjcmV0",
         "235 2.7.0  welcome user"},
        {"auth plain", Ehlo, "AUTH PLAIN AHVzZXIAc2VjcmV0", "235 2.7.0  welcome user"},
        {"auth plain prompt", Ehlo, "AUTH PLAIN", "334 "},
        {"auth plain answer", with(Ehlo, {"AUTH PLAIN"}), "AHVzZXIAc2VjcmV0", "235 2.7.0  welcome user"},
        {"auth plain without separators", Ehlo, "AUTH PLAIN dXNlcg==", "535 5.7.0 Authentication Failed"},
        {"auth plain without password", Ehlo, "AUTH PLAIN AHVzZXIA", "535 5.7.0 Authentication Failed"},
        {"auth other mechanism", Ehlo, "AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type"},
        {"auth other mechanism with response", Ehlo,
         "AUTH XOAUTH2 dXNlcj0=", "504 5.5.4 Unrecognized authentication type"},
        // STARTTLS and unknown commands
        {"starttls before ehlo", Helo, "STARTTLS", "503 Bad sequence of commands"},
        {"starttls", Ehlo, "STARTTLS", "500 5.0.0 'STARTTLS': command not understood."},
        {"unknown ehlo", Ehlo, "xyzzy foo", "500 5.0.0 'XYZZY foo': command not understood."},
        {"unknown helo", Helo, "xyzzy foo", "500 5.5.2 'XYZZY foo': command not understood."},
        {"unknown first", {}, "xyzzy\tfoo", "500 5.5.2 'XYZZY\tfoo': command not understood."},
        {"unknown one word", Ehlo, "xyzzy", "500 5.0.0 'xyzzy': command not understood."},
        {"help", Ehlo, "HELP", "500 5.0.0 'HELP': command not understood."},
        {"one blank", {}, " ", "500 5.5.2 ' ': command not understood."},
        {"command word run on", Ehlo, "MAILX FROM:<s@x>",
         "500 5.0.0 'MAILX FROM:<s@x>': command not understood."},
        {"command then tab", Ehlo, "NOOP\tx", "500 5.0.0 'NOOP\tx': command not understood."},
    };
    // Each ReplyAfter call runs a new scripted session, so rows share no state; SCOPED_TRACE names
    // the row that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReplyAfter(c.Session, c.Line), c.Reply);
    }
}

TEST_F(SMTPServerTest, EmptyLineIsNotAnswered) {
    Start();
    TLoopbackClient client(Port);
    client.ReadReply();
    // A CR LF empty line and a bare LF empty line both pass without a reply, so the next reply
    // read belongs to NOOP; any answer to an empty line would show up here in its place.
    client.Send("\r\n\nNOOP\r\n");
    EXPECT_EQ(client.ReadReply(), "250 2.0.0 Ok");
}

TEST_F(SMTPServerTest, QuitClosesTheConnection) {
    Start();
    TLoopbackClient client(Port);
    client.ReadReply();
    client.SendLine("QUIT");
    EXPECT_EQ(client.ReadReply(), "221 Signing Off");
    // After the 221 the client sees end of stream, and OnDisconnect runs once for the session.
    EXPECT_TRUE(client.ReadsClosed());
    EXPECT_TRUE(WaitDisconnects(1));
}

TEST_F(SMTPServerTest, RcptActions) {
    struct Row {
        int Action;
        std::string Reply;
        bool Added;
    };
    // Actions are given by their number in TIdRCPToReply. The row for 9 expects the same reply as
    // the address error (2). Only 0 and 3 add the recipient.
    const Row rows[] = {
        {0, "250 2.1.5 r@example.org Address Okay", true},
        {1, "550 5.7.1 We do not relay r@example.org", false},
        {2, "500 5.1.1 r@example.org Address Error", false},
        {3, "251 2.1.5 User r@example.org not local; no forwarding address", true},
        {4, "521 5.7.1 User r@example.org not local; please try <fwd@example.org>", false},
        {5, "452 4.5.3 Too Many recipients.", false},
        {6, "550 5.2.1 r@example.org Account Disabled", false},
        {7, "550 4.2.1 r@example.org Account Disabled", false},
        {9, "500 5.1.1 r@example.org Address Error", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Action);
        // The cast lets the rows use plain numbers. Each pass of the loop runs a new scripted
        // session.
        RcptAction = static_cast<TIdRCPToReply>(row.Action);
        auto replies =
            Session(Lines({"EHLO pc1", "MAIL FROM:<s@example.com>", "RCPT TO:Rob <r@example.org>", "DATA"}));
        // Greeting, EHLO, MAIL, RCPT and DATA: five replies.
        ASSERT_EQ(replies.size(), 5u);
        EXPECT_EQ(replies[3], row.Reply);
        // Only an added recipient lets DATA through.
        EXPECT_EQ(replies[4], row.Added ? "354 Start mail input; end with <CRLF>.<CRLF>"
                                        : "503 5.5.0 Bad sequence of commands");
    }
}

TEST_F(SMTPServerTest, MailFromActions) {
    // Action 0 accepts and quotes the parsed address. Action 1 refuses and quotes the whole
    // argument, display name included. Action 2 answers a plain "250 Ok" but sets no sender, so
    // the following RCPT gets 503.
    const std::pair<int, std::string> rows[] = {
        {0, "250 2.1.0 s@example.com Address Okay"},
        {1, "550 5.7.1 Sam <s@example.com> Sender Not Permitted"},
        {2, "250 Ok"},
    };
    for (const auto& [action, reply] : rows) {
        SCOPED_TRACE(action);
        MailAction = static_cast<TIdMailFromReply>(action);
        auto replies =
            Session(Lines({"EHLO pc1", "MAIL FROM:Sam <s@example.com>", "RCPT TO:<r@example.org>"}));
        ASSERT_EQ(replies.size(), 4u);
        EXPECT_EQ(replies[2], reply);
        EXPECT_EQ(replies[3], action == 0 ? "250 2.1.5 r@example.org Address Okay"
                                          : "503 5.5.0 Bad sequence of commands");
    }
}

TEST_F(SMTPServerTest, DataActions) {
    const std::pair<int, std::string> rows[] = {
        {0, "250 Ok"},
        {1, "552 4.2.2 Requested mail action aborted: exceeded storage allocation"},
        {2, "452 4.3.1 Requested action not taken: insufficient system storage "},
        {3, "451 4.3.0 Local Processing Error"},
        {4, "554 5.0.0  Transaction failed"},
        {5, "552 5.2.3 Message length exceeds administrative limit"},
    };
    for (const auto& [action, reply] : rows) {
        SCOPED_TRACE(action);
        DataAction = static_cast<TIdDataReply>(action);
        // The message line "x" gets no reply; the reply to "." carries the wording for the action.
        EXPECT_EQ(ReplyAfter({"EHLO pc1", "MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "x"}, "."), reply);
    }
    // After HELO the same action loses its enhanced code.
    DataAction = drMailboxFull;
    EXPECT_EQ(ReplyAfter({"HELO pc1", "MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "x"}, "."),
              "552 Requested mail action aborted: exceeded storage allocation");
}

TEST_F(SMTPServerTest, MessageHandlerWordsTheDataReply) {
    Start();
    // Each row sets the action and the wording the handler passes. The server keeps a code only
    // when its class matches the action, turns CR, LF and ESC into spaces, cuts the text at 400
    // characters, and drops the code after HELO. Example: "a\r\n250 Ok\x1b" becomes "a  250 Ok ".
    struct Row {
        const char* what;
        TIdDataReply action;
        std::string code, text;
        std::vector<std::string> greeting;
        std::string reply;
    } rows[] = {
        {"a refusal that says why", drTransactionFailed, "5.6.0", "Max line length exceeded.", Ehlo,
         "554 5.6.0 Max line length exceeded."},
        {"text only keeps the fixed code", drTransactionFailed, "", "No route", Ehlo, "554 5.0.0 No route"},
        {"a code of another class is not used", drTransactionFailed, "4.2.0", "Bad", Ehlo, "554 5.0.0 Bad"},
        {"local failure", drLocalProcessingError, "4.3.2", "Busy", Ehlo, "451 4.3.2 Busy"},
        {"line breaks in the text stay one line", drTransactionFailed, "5.1.3", "a\r\n250 Ok\x1b", Ehlo,
         "554 5.1.3 a  250 Ok "},
        {"long text is cut", drTransactionFailed, "5.1.3", std::string(2000, 'x'), Ehlo,
         "554 5.1.3 " + std::string(400, 'x')},
        {"no enhanced code after HELO", drTransactionFailed, "5.6.0", "Unreadable", Helo, "554 Unreadable"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        DataAction = r.action;
        DataReplyCode = r.code;
        DataReplyText = r.text;
        // The rows use scripted sessions; the Start above serves the socket part below.
        std::vector<std::string> session = r.greeting;
        for (const char* line : {"MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "x"}) session.push_back(line);
        EXPECT_EQ(ReplyAfter(session, "."), r.reply);
    }
    // The wording is for one reply only: the next message gets the fixed text.
    DataReplyCode.clear();
    DataReplyText.clear();
    TLoopbackClient client(Port);
    client.ReadReply();
    // Set while no message handler can run: the client has only read the greeting so far.
    DataReplyText = "first only";
    Play(client, {"EHLO pc1", "MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "x", "."});
    {
        std::lock_guard<std::mutex> lock(Lock);  // the session's thread reads it under the lock
        DataReplyText.clear();
    }
    // A second DATA in the same transaction: the sender and recipients still stand, so no MAIL or
    // RCPT is needed first.
    Play(client, {"DATA", "y"});
    client.SendLine(".");
    // DataAction is still the last row's drTransactionFailed, so this is its fixed wording, double
    // space included.
    EXPECT_EQ(client.ReadReply(), "554 5.0.0  Transaction failed");
}

TEST_F(SMTPServerTest, MessageIsCapturedDotUnstuffed) {
    Start();
    TLoopbackClient client(Port);
    client.ReadReply();
    Play(client, {"EHLO pc1", "MAIL FROM:<s@example.com>", "RCPT TO:<r@example.org>",
                  "RCPT TO:\"R, Two\" <r2@x>", "DATA"});
    // Bare LF line ends, a stuffed dot, a dot line that is not the end and a
    // lone CR inside a line.
    client.Send("Subject: t\r\n\r\n..x\n .\r\n.y\r\na\rb\r\n.\r\n");
    // Traced: "..x" loses one dot, while " ." and ".y" are not the end line and stay as they are.
    // The bare LF after "..x" and the lone CR in "a\rb" both become CR LF, and the final ".\r\n"
    // is not stored.
    EXPECT_EQ(client.ReadReply(), "250 Ok");
    client.SendLine("DATA");
    EXPECT_EQ(client.ReadReply(), "354 Start mail input; end with <CRLF>.<CRLF>");
    client.Send("second\r\n.\r\n");
    EXPECT_EQ(client.ReadReply(), "250 Ok");

    auto received = ReceivedCopy();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].Message, "Subject: t\r\n\r\n.x\r\n .\r\n.y\r\na\r\nb\r\n");
    EXPECT_EQ(received[0].Sender, "s@example.com");
    EXPECT_EQ(received[0].Recipients, (std::vector<std::string>{"r@example.org", "\"R, Two\" <r2@x>"}));
    // The second DATA delivers to the same transaction.
    EXPECT_EQ(received[1].Message, "second\r\n");
    EXPECT_EQ(received[1].Recipients, received[0].Recipients);
    // OnRcptTo saw only the bare addresses, while the context's recipient list keeps them as sent.
    EXPECT_EQ(RcptTos, (std::vector<std::string>{"r@example.org", "r2@x"}));
}

TEST_F(SMTPServerTest, LoginIsKeptUntilReset) {
    Start();
    // The rows expect the stored password with its surrounding spaces, " s3cret ", so the server
    // passes the password answer on without trimming it.
    const std::vector<std::string> login = {"EHLO pc1", "AUTH LOGIN", "dXNlcg==", "IHMzY3JldCA="};
    const std::vector<std::string> message = {"MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "x", "."};
    struct Row {
        const char* Name;
        std::vector<std::string> Before;
        bool LoggedIn;
        std::string Password;
    };
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Row rows[] = {
        {"login", login, true, " s3cret "},
        {"login then rset", join(login, {"RSET"}), false, ""},
        {"login then ehlo", join(login, {"EHLO pc2"}), false, ""},
        {"empty password line", {"EHLO pc1", "AUTH LOGIN", "dXNlcg==", ""}, false, ""},
        // The user name sent with the command, as python's smtplib does.
        {"login with initial response",
         {"EHLO pc1", "AUTH LOGIN dXNlcg==", "IHMzY3JldCA="},
         true,
         " s3cret "},
        {"plain with initial response", {"EHLO pc1", "AUTH PLAIN AHVzZXIAIHMzY3JldCA="}, true, " s3cret "},
        {"plain on its own line", {"EHLO pc1", "AUTH PLAIN", "AHVzZXIAIHMzY3JldCA="}, true, " s3cret "},
        {"plain without password", {"EHLO pc1", "AUTH PLAIN AHVzZXIA"}, false, ""},
        {"no login", {"EHLO pc1"}, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        {
            std::lock_guard<std::mutex> lock(Lock);
            Received.clear();
            Logins.clear();
        }
        TLoopbackClient client(Port);
        client.ReadReply();
        // The message follows the login steps. Play waits for each reply, and the reply to "."
        // depends on the handler's action, so the handler has run by the time Play returns.
        Play(client, join(row.Before, message));
        auto received = ReceivedCopy();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].LoggedIn, row.LoggedIn);
        EXPECT_EQ(received[0].Password, row.Password);
        // A user name is expected only with a login that is still in force; a reset, failed or
        // missing login leaves it empty.
        EXPECT_EQ(received[0].UserName, row.LoggedIn ? "user" : "");
    }
    // Neither empty password reached the login handler.
    std::lock_guard<std::mutex> lock(Lock);
    EXPECT_TRUE(Logins.empty());
}

TEST_F(SMTPServerTest, WithoutLoginHandler) {
    Server.OnUserLogin = nullptr;
    // With no login handler, EHLO stops offering AUTH LOGIN, and an AUTH attempt fails at once,
    // before any prompt.
    EXPECT_EQ(ReplyAfter({}, "EHLO pc1"), "250-Hello pc1\n250 ENHANCEDSTATUSCODES");
    EXPECT_EQ(ReplyAfter(Ehlo, "AUTH LOGIN"), "535 5.7.0 Authentication Failed");
}

TEST_F(SMTPServerTest, WithoutRcptHandler) {
    Server.OnRcptTo = nullptr;
    // With no handler no recipient can be accepted; the refusal has no enhanced code, even after
    // EHLO.
    EXPECT_EQ(ReplyAfter(EhloMail, "RCPT TO:<r@y>"), "550 No OnRcptTo event");
}

TEST_F(SMTPServerTest, TraceHeaderVariables) {
    // Leaves the trace header text as the server built it.
    Server.OnReceived = [](TIdSMTPServerContext&, std::string&) {};
    Start();
    TLoopbackClient client(Port);
    client.ReadReply();
    Play(client, {"EHLO pc$servername", "MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "body", "."});
    std::string host;
    if (!Id::HostByAddress("127.0.0.1", host)) host = "unknown";
    auto received = ReceivedCopy();
    ASSERT_EQ(received.size(), 1u);
    // The client's greeting name is taken as it is, not searched for variables.
    EXPECT_EQ(received[0].Message, "Received: from " + host + "[127.0.0.1] (helo=pc$servername) by " + host +
                                       "[127.0.0.1] with esmtp (Tarvix)\r\nbody\r\n");
}

// Messages past the capture's memory threshold (1 MB) arrive byte for byte,
// with and without the trace header in front.
TEST_F(SMTPServerTest, LargeMessageArrivesWhole) {
    // Atomic because the handler reads it on a server thread while the loop below sets it.
    std::atomic<bool> trace = false;
    Server.OnReceived = [&trace](TIdSMTPServerContext&, std::string& AReceived) {
        if (!trace) AReceived.clear();
    };
    Start();
    std::string sent, expected;
    // Builds about 3 MB of lines. Every thousandth line starts with a dot, and the wire copy gets
    // one more dot in front, so the capture must remove exactly one. Example: i = 0 gives the
    // expected line ".0" followed by 70 'a', sent as "..0" followed by 70 'a'.
    for (int i = 0; sent.size() < 3000000; ++i) {
        std::string line = std::to_string(i) + std::string(70, char('a' + i % 26));
        if (i % 1000 == 0) line = "." + line;  // stuffed on the wire
        sent += (i % 1000 == 0 ? "." : "") + line + "\r\n";
        expected += line + "\r\n";
    }
    std::string host;
    if (!Id::HostByAddress("127.0.0.1", host)) host = "unknown";
    const std::string header = "Received: from " + host + "[127.0.0.1] (helo=pc1) by " + host +
                               "[127.0.0.1] with esmtp (Tarvix)\r\n";
    for (bool withTrace : {false, true}) {
        SCOPED_TRACE(withTrace ? "trace header" : "no trace header");
        trace = withTrace;
        {
            std::lock_guard<std::mutex> lock(Lock);
            Received.clear();
        }
        TLoopbackClient client(Port);
        BeginData(client);
        client.Send(sent + ".\r\n");
        EXPECT_EQ(client.ReadReply(), "250 Ok");
        auto received = ReceivedCopy();
        ASSERT_EQ(received.size(), 1u);
        // Compared through EXPECT_TRUE, so a mismatch does not print two multi-megabyte strings.
        EXPECT_TRUE(received[0].Message == (withTrace ? header : "") + expected);
    }
}

// A disk that fills up during the capture: the rest of the message is read
// and dropped, not taken for commands, and the session goes on.
TEST_F(SMTPServerTest, CaptureThatCannotBeStoredIsRefusedAfterItsEnd) {
    Start();
    TFileSizeLimit limit(100000);  // far below the 1 MB kept in memory
    ASSERT_TRUE(limit.Applied());

    TLoopbackClient client(Port);
    BeginData(client);
    std::string body;
    while (body.size() < 1500000) body += "QUIT\r\nRSET\r\n" + std::string(60, 'x') + "\r\n";
    client.Send(body + ".\r\n");
    const std::string reply = client.ReadReply();
    // Lifted before the next message, so the small message can be stored.
    limit.Lift();

    // The fixed wording keeps its trailing space.
    EXPECT_EQ(reply, "452 4.3.1 Requested action not taken: insufficient system storage ");
    client.SendLine("NOOP");
    EXPECT_EQ(client.ReadReply(), "250 2.0.0 Ok");
    client.SendLine("DATA");
    EXPECT_EQ(client.ReadReply(), "354 Start mail input; end with <CRLF>.<CRLF>");
    client.Send("small\r\n.\r\n");
    EXPECT_EQ(client.ReadReply(), "250 Ok");
    auto received = ReceivedCopy();
    // Only the small message arrived; the one that could not be stored was never recorded by the
    // handler.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Message, "small\r\n");
}

TEST_F(SMTPServerTest, ErrorInMessageHandlerClosesWithoutReply) {
    Server.OnMsgReceive = [](TIdSMTPServerContext&, TStream&, TIdDataReply&) {
        throw EIdException("pipeline broke");
    };
    Start();
    TLoopbackClient client(Port);
    BeginData(client);
    client.Send("x\r\n.\r\n");
    // The client sees the connection close, and OnDisconnect still runs for the session.
    EXPECT_TRUE(client.ReadsClosed());
    EXPECT_TRUE(WaitDisconnects(1));
}

TEST_F(SMTPServerTest, PipelinedCommandsAreAllAnswered) {
    Start();
    TLoopbackClient client(Port);
    client.ReadReply();
    // The whole transaction in one send, then the client waits: every reply
    // must come, the collected ones included.
    client.Send("EHLO pc1\r\nMAIL FROM:<s@x>\r\nRCPT TO:<r@y>\r\nRCPT TO:<r2@y>\r\n");
    EXPECT_EQ(client.ReadReply(), "250-Hello pc1\n250-AUTH LOGIN\n250 ENHANCEDSTATUSCODES");
    EXPECT_EQ(client.ReadReply(), "250 2.1.0 s@x Address Okay");
    EXPECT_EQ(client.ReadReply(), "250 2.1.5 r@y Address Okay");
    EXPECT_EQ(client.ReadReply(), "250 2.1.5 r2@y Address Okay");
    // DATA, its message and the next command go in one write; the line after "." must still be
    // read as a command, not left in the message.
    client.Send("DATA\r\nx\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(client.ReadReply(), "354 Start mail input; end with <CRLF>.<CRLF>");
    EXPECT_EQ(client.ReadReply(), "250 Ok");
    EXPECT_EQ(client.ReadReply(), "250 2.0.0 Ok");
}

// Records every chunk the server sends, in order, over all connections.
class TSendRecorder : public TIdServerIntercept {
public:
    void InitIntercept() override {}
    // Gives each accepted connection its own intercept whose send hook appends the outgoing buffer
    // under FLock, so the chunks from all connections land in one ordered list.
    std::unique_ptr<TIdConnectionIntercept> AcceptConnection(TIdComponent&) override {
        auto intercept = std::make_unique<TIdConnectionIntercept>();
        intercept->OnSend = [this](TIdConnectionIntercept&, std::string& ABuffer) {
            std::lock_guard<std::mutex> lock(FLock);
            FSends.push_back(ABuffer);
        };
        return intercept;
    }
    // Returns a copy, so the test can compare it while server threads may still be sending.
    std::vector<std::string> Sends() {
        std::lock_guard<std::mutex> lock(FLock);
        return FSends;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FSends;
};

TEST_F(SMTPServerTest, RepliesToPipelinedCommandsLeaveTogether) {
    TSendRecorder recorder;
    Server.SetIntercept(&recorder);
    Start();
    TLoopbackClient client(Port);
    client.ReadReply();
    client.Send("EHLO pc1\r\nMAIL FROM:<s@x>\r\nRCPT TO:<r@y>\r\n");
    for (int i = 0; i < 3; ++i) client.ReadReply();
    client.SendLine("NOOP");
    EXPECT_EQ(client.ReadReply(), "250 2.0.0 Ok");
    // AUTH stops collecting: the EHLO reply leaves before the prompt.
    client.Send("EHLO pc2\r\nAUTH LOGIN\r\n");
    client.ReadReply();
    EXPECT_EQ(client.ReadReply(), "334 VXNlcm5hbWU6");
    client.SendLine("dXNlcg==");
    EXPECT_EQ(client.ReadReply(), "334 UGFzc3dvcmQ6");
    client.SendLine("");
    EXPECT_EQ(client.ReadReply(), "535 5.7.0 Authentication Failed");
    client.SendLine("QUIT");
    client.ReadReply();
    ASSERT_TRUE(WaitDisconnects(1));
    // Stopping the server before reading the recorder means no further send can be added to the
    // list.
    Server.SetActive(false);
    // The second chunk holds three replies: the EHLO, MAIL and RCPT replies were collected while
    // more pipelined input waited, and left together. NOOP, sent alone, leaves alone, and every
    // AUTH step is a send of its own.
    const std::vector<std::string> expected = {
        "220 Welcome to the SMTP Server\r\n",
        "250-Hello pc1\r\n250-AUTH LOGIN\r\n250 ENHANCEDSTATUSCODES\r\n"
        "250 2.1.0 s@x Address Okay\r\n250 2.1.5 r@y Address Okay\r\n",
        "250 2.0.0 Ok\r\n",
        "250-Hello pc2\r\n250-AUTH LOGIN\r\n250 ENHANCEDSTATUSCODES\r\n",
        "334 VXNlcm5hbWU6\r\n",
        "334 UGFzc3dvcmQ6\r\n",
        "535 5.7.0 Authentication Failed\r\n",
        "221 Signing Off\r\n",
    };
    EXPECT_EQ(recorder.Sends(), expected);
}

// A client that goes silent: the script runs dry and the handler reports a
// time-out, as a socket would after the idle limit.
TEST_F(SMTPServerTest, IdleSessionIsClosed) {
    // A 200 ms idle limit; the scripted handler reports the time-out once its kept-open script has
    // run dry.
    Server.SetIdleTimeout(200);
    struct Row {
        const char* Name;
        std::vector<std::string> Session;
        std::string Partial;  // sent without line end before going silent
        std::string Reply;
    };
    // The idle reply has an enhanced code only after EHLO, and keeps it during the AUTH prompts
    // and inside a message.
    const Row rows[] = {
        {"before greeting", {}, "", "421 Idle timeout"},
        {"helo session", Helo, "NO", "421 Idle timeout"},
        {"ehlo session", Ehlo, "", "421 4.4.2 Idle timeout"},
        {"waiting for the user name", {"EHLO pc1", "AUTH LOGIN"}, "", "421 4.4.2 Idle timeout"},
        {"waiting for the password", {"EHLO pc1", "AUTH LOGIN", "dXNlcg=="}, "", "421 4.4.2 Idle timeout"},
        {"inside the message",
         {"EHLO pc1", "MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "line"},
         "part",
         "421 4.4.2 Idle timeout"},
    };
    int sessions = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // Kept open: only the server can end this session.
        auto replies = Session(Lines(row.Session) + row.Partial, std::string::npos, true);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back(), row.Reply);
        // Read without the lock because scripted sessions run on this thread; each row adds one
        // disconnect.
        EXPECT_EQ(Disconnects, ++sessions);
    }
    EXPECT_TRUE(Received.empty());
    EXPECT_TRUE(Logins.empty());
}

// ---- Hostile and broken clients -------------------------------------------

// A raw client for the misbehaving cases: sends without waiting for room,
// drips, and reads with a bounded wait.
class TRawClient {
public:
    // A small receive buffer (ARecvBuffer > 0) makes a client that never reads
    // fill up soon.
    explicit TRawClient(int APort, int ARecvBuffer = 0) {
        // A blocking socket. The receive buffer is set before connect, so the connection is opened
        // with the smaller buffer.
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (ARecvBuffer > 0) ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &ARecvBuffer, sizeof ARecvBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(APort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect throws, so a test stops instead of working on an unconnected socket.
        if (::connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    // Owns the socket and closes it once; copying is deleted so that no copy could close it a
    // second time.
    ~TRawClient() { ::close(FSocket); }
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    // Sends what fits within AWaitMs; false once the server has closed.
    bool TrySend(const std::string& ABytes, int AWaitMs = 100) {
        // Waits up to AWaitMs for room; getting no room in time still counts as open, because a
        // full buffer is just what a client that never reads causes. The non-blocking send puts in
        // what fits. EAGAIN means the buffer is full, not closed, and any other error, such as a
        // reset or a broken pipe, means the server has closed.
        pollfd p{FSocket, POLLOUT, 0};
        if (::poll(&p, 1, AWaitMs) <= 0) return true;
        ssize_t n = ::send(FSocket, ABytes.data(), ABytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Loops until every byte is out, because send may take only part of the buffer. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a signal, and any failure throws.
    void Send(const std::string& ABytes) {
        for (std::size_t done = 0; done < ABytes.size();) {
            ssize_t n = ::send(FSocket, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += std::size_t(n);
        }
    }
    // One line without CR LF; "<timeout>" or "<closed>".
    std::string ReadLine(int AWaitMs = 5000) {
        // Serves buffered lines first, so several replies that arrived in one recv are returned in
        // order. The deadline covers the whole call, not each poll.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AWaitMs);
        for (;;) {
            auto p = FBuffer.find("\r\n");
            if (p != std::string::npos) {
                std::string line = FBuffer.substr(0, p);
                FBuffer.erase(0, p + 2);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout>";
            pollfd pfd{FSocket, POLLIN, 0};
            // A poll that times out or fails goes back to the deadline check, which ends the call
            // with "<timeout>".
            if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
            // A recv of zero, meaning end of stream, or an error gives "<closed>"; a partial line
            // stays in FBuffer.
            if (n <= 0) return "<closed>";
            FBuffer.append(buf, std::size_t(n));
        }
    }
    // A whole reply, lines joined by "\n".
    std::string ReadReply(int AWaitMs = 5000) {
        // Each line gets its own wait of AWaitMs. The "<timeout>" and "<closed>" markers have no
        // '-' in the fourth position, so they end the reply as they are.
        std::string reply;
        for (;;) {
            std::string line = ReadLine(AWaitMs);
            reply += reply.empty() ? line : "\n" + line;
            if (line.size() < 4 || line[3] != '-') return reply;
        }
    }

private:
    int FSocket = -1;
    std::string FBuffer;
};

class SMTPServerHostileTest : public SMTPServerTest {
protected:
    // Greeting, EHLO, MAIL, RCPT and DATA, answered.
    void OpenData(TRawClient& AClient) {
        AClient.ReadReply();
        // Each reply is read before the next line goes out, so when OpenData returns the server is
        // in message mode with nothing pending.
        for (const char* line : {"EHLO pc1", "MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA"}) {
            AClient.Send(std::string(line) + "\r\n");
            AClient.ReadReply();
        }
    }
};

TEST_F(SMTPServerHostileTest, SecondMessageCannotBeSmuggledIntoTheData) {
    Start();
    const std::string smuggled =
        "MAIL FROM:<evil@x>\r\nRCPT TO:<victim@y>\r\nDATA\r\nSubject: smuggled\r\n\r\nsecond\r\n";
    struct Row {
        const char* Name;
        std::string Fake;  // what a lax reader takes for the end of the data
        std::string Kept;  // how the message keeps it
    };
    // Each fake end puts a bare CR or LF next to the dot. The server takes these as line breaks
    // inside the message, keeps the "." line as text and stores the breaks as CR LF, so the
    // smuggled commands stay message text.
    const Row rows[] = {
        {"LF dot LF", "\n.\n", "\r\n.\r\n"},      {"LF dot CR LF", "\n.\r\n", "\r\n.\r\n"},
        {"CR LF dot LF", "\r\n.\n", "\r\n.\r\n"}, {"CR dot CR LF", "\r.\r\n", "\r\n.\r\n"},
        {"CR dot CR", "\r.\r", "\r\n.\r\n"},
    };
    int sessions = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawClient client(Port);
        OpenData(client);
        // All in one write, as a relay that does not see the fake end passes it on.
        client.Send("Subject: first\r\n\r\nfirst" + row.Fake + smuggled + ".\r\nQUIT\r\n");
        EXPECT_EQ(client.ReadReply(), "250 Ok");
        EXPECT_EQ(client.ReadReply(), "221 Signing Off");
        // Each row ends with QUIT, so the count of disconnects equals the rows run so far, and the
        // row's message is the last one received.
        ASSERT_TRUE(WaitDisconnects(++sessions));
        auto received = ReceivedCopy();
        ASSERT_EQ(received.size(), std::size_t(sessions));
        EXPECT_EQ(received.back().Message, "Subject: first\r\n\r\nfirst" + row.Kept + smuggled);
    }
    std::lock_guard<std::mutex> lock(Lock);
    // OnRcptTo saw only the real recipient: the smuggled RCPT never ran as a command.
    for (const auto& address : RcptTos) EXPECT_EQ(address, "r@y");
}

// A lone CR is a line end like a lone LF: what is stored (and so relayed) has
// CR LF line ends only, however the client's writes are cut.
TEST_F(SMTPServerHostileTest, LoneCarriageReturnsAreStoredAsLineEnds) {
    Start();
    struct Row {
        const char* Name;
        std::vector<std::string> Writes;
        std::string Stored;
    };
    // Rows cut the writes at different points. Example, "CR ends a write, the end line follows":
    // "a\r", then "\n.\r", then "\n" rejoin into CR LF pairs across the writes, so only "a\r\n" is
    // stored and the end line is still found.
    const Row rows[] = {
        {"lone CR inside a line", {"a\rb\r\n.\r\n"}, "a\r\nb\r\n"},
        {"CR dot CR in the middle", {"a\r\n\r.\rb\r\n.\r\n"}, "a\r\n\r\n.\r\nb\r\n"},
        {"CR LF split between writes", {"a\r", "\nb\r\n.\r\n"}, "a\r\nb\r\n"},
        {"lone CR ends a write, text follows", {"a\r", "b\r\n.\r\n"}, "a\r\nb\r\n"},
        {"CR ends a write, the end line follows", {"a\r", "\n.\r", "\n"}, "a\r\n"},
        {"only bare CRs", {"a\rb\r.\r"}, "a\r\nb\r\n"},
    };
    int sessions = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawClient client(Port);
        OpenData(client);
        // QUIT right behind: a CR that ends the data is lone only once the
        // byte after it has come.
        for (const std::string& bytes : row.Writes) client.Send(bytes);
        client.Send("QUIT\r\n");
        EXPECT_EQ(client.ReadReply(), "250 Ok");
        EXPECT_EQ(client.ReadReply(), "221 Signing Off");
        ASSERT_TRUE(WaitDisconnects(++sessions));
        auto received = ReceivedCopy();
        ASSERT_EQ(received.size(), std::size_t(sessions));
        EXPECT_EQ(received.back().Message, row.Stored);
    }
}

TEST_F(SMTPServerHostileTest, ClientWithOnlyBareLineFeedsStillEndsItsData) {
    Start();
    TRawClient client(Port);
    OpenData(client);
    // Bare LF throughout: "..dot" is unstuffed to ".dot", ".\n" ends the data, and the QUIT that
    // follows with a bare LF is taken as a command too.
    client.Send("Subject: old device\n\nbody\n..dot\n.\n");
    EXPECT_EQ(client.ReadReply(), "250 Ok");
    client.Send("QUIT\n");
    EXPECT_EQ(client.ReadReply(), "221 Signing Off");
    auto received = ReceivedCopy();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Message, "Subject: old device\r\n\r\nbody\r\n.dot\r\n");
}

TEST_F(SMTPServerHostileTest, DataLineOfAnyLengthIsTaken) {
    Start();
    TRawClient client(Port);
    OpenData(client);
    // One message line of 100 KB, far beyond the limit on command lines.
    const std::string line(100 * 1024, 'L');
    client.Send("Subject: long\r\n\r\n" + line + "\r\nshort\r\n.\r\n");
    EXPECT_EQ(client.ReadReply(), "250 Ok");
    // Command lines keep their limit: such a line is never taken as a command.
    client.Send(std::string(20000, 'N') + "\r\n");
    // Whatever the server answers, the reply stays under 1000 characters, so it does not quote the
    // 20000-byte line back.
    EXPECT_LT(client.ReadReply().size(), 1000u);
    auto received = ReceivedCopy();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Message, "Subject: long\r\n\r\n" + line + "\r\nshort\r\n");
}

TEST_F(SMTPServerHostileTest, RepliesLeaveWhenTheNextLineIsIncomplete) {
    Start();
    TRawClient client(Port);
    client.ReadReply();
    // NOOP ends with a CR that has no LF yet, so the line is incomplete; the EHLO reply must leave
    // now instead of waiting to go out with NOOP's.
    client.Send("EHLO x\r\nNOOP\r");
    EXPECT_EQ(client.ReadReply(), "250-Hello x\n250-AUTH LOGIN\n250 ENHANCEDSTATUSCODES");
    client.Send("\n");
    EXPECT_EQ(client.ReadReply(), "250 2.0.0 Ok");
}

TEST_F(SMTPServerHostileTest, PipelinedRepliesAreFlushedAtAThreshold) {
    // Shared: the handler may still run for QUIT after the client saw the close.
    auto most = std::make_shared<std::atomic<int>>(0);
    // Runs after each command on the session's thread and keeps the largest write buffer size
    // seen. It is atomic because the test thread reads it.
    Server.OnAfterCommandHandler = [most](TIdCmdTCPServer&, TIdContext& AContext) {
        int size = AContext.Connection()->IOHandler()->WriteBufferSize();
        if (size > *most) *most = size;
    };
    Start();
    TRawClient client(Port);
    client.ReadReply();
    const std::string ehlo = "EHLO " + std::string(1000, 'h') + "\r\n";
    const int count = 3000;  // about 3 MB of replies
    // Sent from another thread: the 3 MB of replies fill the socket buffers while nobody reads,
    // and a blocking send on the reading thread would then never finish.
    auto sender = std::async(std::launch::async, [&] {
        std::string all;
        for (int i = 0; i < count; ++i) all += ehlo;
        client.Send(all + "QUIT\r\n");
    });
    int replies = 0;
    // Reads until QUIT's close; a "<timeout>" also ends the loop, and the count check then fails.
    for (std::string line; (line = client.ReadLine()) != "<closed>" && line != "<timeout>";)
        if (line.rfind("250 ENHANCEDSTATUSCODES", 0) == 0) ++replies;
    sender.get();
    EXPECT_EQ(replies, count);
    // Each EHLO reply here is a little over 1000 bytes. A limit of 65536 + 2048 means collected
    // replies are flushed near 64 KB, with room for one more reply, instead of being held for the
    // whole pipeline.
    EXPECT_LT(most->load(), 65536 + 2048);
}

TEST_F(SMTPServerHostileTest, ClientThatNeverReadsIsCutWithinTheLimit) {
    Server.SetIdleTimeout(300);
    Start();
    // A 4096-byte receive buffer that is never read: the replies to the 8000-byte EHLO lines soon
    // fill it, and the server's sends stop making progress.
    TRawClient client(Port, 4096);
    const std::string ehlo = "EHLO " + std::string(8000, 'h') + "\r\n";
    bool open = true;
    // Bounded: 64 MB of commands or 20 s, far beyond every socket buffer.
    uint32_t start = Id::Ticks();
    // Sends until TrySend sees the server has closed. The count and the 20-second cap end the loop
    // with open still true if the server keeps the client.
    for (int i = 0; open && i < 8000 && Id::GetTickDiff(start, Id::Ticks()) < 20000; ++i)
        open = client.TrySend(ehlo);
    EXPECT_FALSE(open) << "the server kept a client that never reads";
    EXPECT_TRUE(WaitDisconnects(1));
}

TEST_F(SMTPServerHostileTest, LineLimitCutsDrippingClientsAndLetsSlowLinesThrough) {
    Server.SetIdleTimeout(1000);
    Start();
    // A byte every 150 ms: each wait is short, the line never ends.
    auto drip = [](TRawClient& AClient, const std::string& ABytes) {
        for (std::size_t i = 0; i < ABytes.size(); ++i) {
            AClient.Send(ABytes.substr(i, 1));
            std::string reply = AClient.ReadReply(150);
            if (reply != "<timeout>") return reply + " after " + std::to_string(i + 1) + " bytes";
        }
        return std::string("never cut");
    };
    {
        SCOPED_TRACE("command line");
        TRawClient client(Port);
        client.ReadReply();
        std::string reply = drip(client, std::string(40, 'N'));
        // Compared by prefix, since drip appends the byte count.
        EXPECT_EQ(reply.substr(0, 16), "421 Idle timeout");
        EXPECT_TRUE(client.ReadReply() == "<closed>");
    }
    {
        SCOPED_TRACE("message line");
        TRawClient client(Port);
        OpenData(client);
        std::string reply = drip(client, std::string(40, 'D'));
        EXPECT_EQ(reply.substr(0, 22), "421 4.4.2 Idle timeout");
        EXPECT_TRUE(client.ReadReply() == "<closed>");
    }
    {
        SCOPED_TRACE("slow lines, each within the limit");
        TRawClient client(Port);
        OpenData(client);
        // Eight lines paced by 200 ms waits: more than 1000 ms in all, but each line well within
        // the limit, so the limit applies to each line and not to the whole message.
        uint32_t start = Id::Ticks();
        for (int i = 0; i < 8; ++i) {
            client.Send("line " + std::to_string(i) + "\r\n");
            EXPECT_EQ(client.ReadReply(200), "<timeout>");  // also paces the lines
        }
        client.Send(".\r\n");
        EXPECT_EQ(client.ReadReply(), "250 Ok");
        EXPECT_GT(Id::GetTickDiff(start, Id::Ticks()), 1000u);
    }
    EXPECT_EQ(ReceivedCopy().size(), 1u);
}

// Broken base64 used to be decoded as far as it went, and "*" was taken for
// a user name: the client's next command then became the password and got
// 235. RFC 4954 asks for 501 and no login.
TEST_F(SMTPServerTest, AuthCancelAndUndecodableAnswers) {
    Start();
    const std::string cancelled = "501 5.0.0 Authentication cancelled";
    const std::string undecodable = "501 5.5.2 Cannot decode the response";
    // A lone "*", with spaces around it allowed, cancels at any AUTH step, including as the
    // initial response. Text that does not decode as base64 gets 501 with 5.5.2, while base64 with
    // its padding left out is accepted.
    const TReplyCase cases[] = {
        {"cancel at the user name", {"EHLO pc1", "AUTH LOGIN"}, "*", cancelled},
        {"cancel at the password", {"EHLO pc1", "AUTH LOGIN", "dXNlcg=="}, " * ", cancelled},
        {"cancel after an initial response", {"EHLO pc1", "AUTH LOGIN dXNlcg=="}, "*", cancelled},
        {"cancel as initial response", {"EHLO pc1"}, "AUTH LOGIN *", cancelled},
        {"cancel plain", {"EHLO pc1", "AUTH PLAIN"}, "*", cancelled},
        {"letters outside base64", {"EHLO pc1", "AUTH LOGIN"}, "dXNl!cg==", undecodable},
        {"padding inside", {"EHLO pc1", "AUTH LOGIN"}, "dX==NlcgAA", undecodable},
        {"length of a broken group", {"EHLO pc1", "AUTH LOGIN"}, "dXNlc", undecodable},
        {"bad password", {"EHLO pc1", "AUTH LOGIN", "dXNlcg=="}, "c2VjcmV0=", undecodable},
        {"bad plain response", {"EHLO pc1"}, "AUTH PLAIN AHVzZXIAc2VjcmV0!", undecodable},
        {"padding left out is decodable", {"EHLO pc1", "AUTH LOGIN"}, "dXNlcg", "334 UGFzc3dvcmQ6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReplyAfter(c.Session, c.Line), c.Reply);
    }

    // After the 501 the session takes commands again, and the earlier login
    // is gone: the message reaches the application without a password.
    TLoopbackClient client(Port);
    client.ReadReply();
    // The first exchange logs in; the second AUTH LOGIN is then cancelled at its password prompt.
    Play(client, {"EHLO pc1", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0", "AUTH LOGIN", "dXNlcg=="});
    client.SendLine("*");
    EXPECT_EQ(client.ReadReply(), cancelled);
    // The 250 shows the line after the 501 is read as a command again, not as a password.
    client.SendLine("NOOP");
    EXPECT_EQ(client.ReadReply(), "250 2.0.0 Ok");
    Play(client, {"MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "x", "."});
    auto received = ReceivedCopy();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].LoggedIn);
    EXPECT_EQ(received[0].Password, "");
    std::lock_guard<std::mutex> lock(Lock);
    EXPECT_EQ(Logins, std::vector<std::string>{"user/secret"});  // only the first exchange logged in
}

// An address that can never parse is the client's error: a permanent code
// with the enhanced code of a bad address, not 451 (retry) for MAIL or a bare
// 550 for RCPT.
TEST_F(SMTPServerTest, AddressThatCannotParse) {
    const TReplyCase cases[] = {
        {"mail ehlo", Ehlo, "MAIL FROM:<a@b> x @ y", "501 5.1.7 @ Outside address"},
        {"mail helo", Helo, "MAIL FROM:<a@b> x @ y", "501 @ Outside address"},
        {"rcpt ehlo", EhloMail, "RCPT TO:<a@b> x @ y", "550 5.1.3 @ Outside address"},
        {"rcpt helo", HeloMail, "RCPT TO:<a@b> x @ y", "550 @ Outside address"},
        {"mail then rcpt",
         {"EHLO pc1", "MAIL FROM:<a@b> x @ y"},
         "RCPT TO:<r@example.org>",
         "503 5.5.0 Bad sequence of commands"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReplyAfter(c.Session, c.Line), c.Reply);
    }
    std::lock_guard<std::mutex> lock(Lock);
    // Every address the MAIL handler saw is the valid one from the prefixes; the broken MAIL never
    // reached it.
    EXPECT_EQ(std::count(MailFroms.begin(), MailFroms.end(), "s@example.com"), long(MailFroms.size()));
    EXPECT_TRUE(RcptTos.empty());  // no handler saw a broken address
}

// With one session allowed, a client that sends NOOP now and then kept the
// only slot for ever. After JunkCommandLimit commands that move no mail the
// next one is answered 421 4.7.0 and the connection closed. The scripts are
// kept open: a session the server did not close would end in an idle reply.
TEST_F(SMTPServerTest, JunkCommandLimit) {
    // The row counts below depend on this value.
    ASSERT_EQ(TIdSMTPServer::JunkCommandLimit, 100);
    const std::string closing = "421 4.7.0 Too many commands without a message";
    struct Row {
        const char* Name;
        std::string Junk;   // sent JunkCommandLimit times
        std::string Reply;  // the answer to each of them
        std::string Last;   // the command after them
    } rows[] = {
        {"noop", "NOOP", "250 2.0.0 Ok", "NOOP"},
        {"rset", "RSET", "250 Ok", "RSET"},
        {"help", "HELP", "500 5.0.0 'HELP': command not understood.", "HELP"},
        {"unknown", "xyzzy", "500 5.0.0 'xyzzy': command not understood.", "xyzzy"},
        {"mixed", "NOOP", "250 2.0.0 Ok", "RSET"},
    };
    const int limit = TIdSMTPServer::JunkCommandLimit;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> script = {"EHLO pc1"};
        // EHLO, then limit junk commands, then one more. The replies are the greeting, EHLO, the
        // limit answers and the closing 421: limit + 3 in all.
        script.insert(script.end(), limit, row.Junk);
        script.push_back(row.Last);
        auto replies = Session(Lines(script), std::string::npos, true);
        ASSERT_EQ(replies.size(), std::size_t(limit + 3));
        // The junk answers start at index 2, after the greeting and EHLO.
        for (int i = 0; i < limit; ++i) ASSERT_EQ(replies[2 + i], row.Reply) << i;
        EXPECT_EQ(replies.back(), closing);
    }

    // A completed message starts the count again; EHLO, MAIL and RCPT are
    // not counted.
    std::vector<std::string> script(60, "NOOP");
    for (const char* line : {"EHLO pc1", "MAIL FROM:<s@x>", "RCPT TO:<r@y>", "DATA", "x", "."})
        script.push_back(line);
    script.insert(script.end(), limit, "NOOP");
    script.push_back("NOOP");
    auto replies = Session(Lines(script), std::string::npos, true);
    // Read without the lock because the scripted session ran on this thread.
    ASSERT_EQ(Received.size(), 1u);
    ASSERT_EQ(replies.size(), std::size_t(1 + 60 + 5 + limit + 1));
    EXPECT_EQ(replies[replies.size() - 2], "250 2.0.0 Ok");
    EXPECT_EQ(replies.back(), closing);
}

// Empty lines get no reply, but a stream of them held a slot and a core for
// as long as the client liked: they count as junk commands too.
TEST_F(SMTPServerTest, EmptyLinesCountTowardsTheJunkLimit) {
    // EHLO, 99 empty lines, NOOP as the hundredth junk command, then one more empty line, the
    // hundred-first, which gets the 421. The replies are the greeting, EHLO, NOOP's 250 and the
    // 421.
    auto replies =
        Session("EHLO pc1\r\n" + std::string(TIdSMTPServer::JunkCommandLimit - 1, '\n') + "NOOP\r\n\r\n",
                std::string::npos, true);
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[2], "250 2.0.0 Ok");  // the hundredth: still answered
    EXPECT_EQ(replies[3], "421 4.7.0 Too many commands without a message");
}

// A whole dialogue, fed cut at every byte, gets the same replies and delivers
// the same message as when fed at once.
TEST_F(SMTPServerTest, DialogueSplitAtEveryByteGetsTheSameReplies) {
    const std::string dialogue = Lines({"EHLO pc1", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0", "MAIL FROM:<s@x>",
                                        "RCPT TO:<r@y>", "RCPT TO:<r2@y>", "DATA", "Subject: t", "", "..dot",
                                        "body", ".", "NOOP", "xyzzy", "", "RSET", "QUIT"});
    // The reference run, fed as a single chunk.
    const auto whole = Session(dialogue);
    ASSERT_EQ(whole.size(), 14u);  // the empty line gets none
    EXPECT_EQ(whole.back(), "221 Signing Off");
    ASSERT_EQ(Received.size(), 1u);
    const std::string message = Received[0].Message;
    EXPECT_EQ(message, "Subject: t\r\n\r\n.dot\r\nbody\r\n");
    // Clears the records, replays the dialogue and compares with the reference run. LoggedIn shows
    // that the AUTH steps were read correctly across the cut.
    auto check = [&](TScriptedIOHandler& AIO, const std::string& AWhat) {
        SCOPED_TRACE(AWhat);
        Received.clear();
        RunScripted(AIO);
        EXPECT_EQ(SplitReplies(AIO.Sends), whole);
        ASSERT_EQ(Received.size(), 1u);
        EXPECT_EQ(Received[0].Message, message);
        EXPECT_TRUE(Received[0].LoggedIn);
    };
    // Every two-way split, from the first byte to all but the last, then one byte at a time.
    for (std::size_t cut = 1; cut < dialogue.size(); ++cut) {
        TScriptedIOHandler io;
        io.Chunks = {dialogue.substr(0, cut), dialogue.substr(cut)};
        check(io, "cut at " + std::to_string(cut));
    }
    TScriptedIOHandler bytes;
    bytes.Feed(dialogue, 1);
    check(bytes, "a byte at a time");
}

// A scripted handler whose AFailAt-th operation (a read or a send) fails as
// a broken connection does.
class TFailingIOHandler : public TScriptedIOHandler {
public:
    explicit TFailingIOHandler(int AFailAt) : FFailAt(AFailAt) {}
    // Counts each input fill before passing it on, so a failure can hit any point at which the
    // server waits for input.
    int FillInput(bool ARaise = true, int ATimeout = IdTimeoutDefault, bool AFlag = true) override {
        Step();
        return TScriptedIOHandler::FillInput(ARaise, ATimeout, AFlag);
    }
    int Operations = 0;

protected:
    // Sends count as operations too, so a failure can also hit any reply.
    void WriteDirect(const std::string& ABytes) override {
        Step();
        TScriptedIOHandler::WriteDirect(ABytes);
    }

private:
    void Step() {
        // A broken connection stays broken: every later operation fails too.
        ++Operations;
        // A value of 0 or below never fails; the reference run uses -1 to count the operations.
        if (FFailAt > 0 && Operations >= FFailAt)
            throw EIdSocketError(10054, "Socket Error # 10054\r\nConnection reset by peer.");
    }
    int FFailAt;
};

// An I/O failure at the first, second, ... operation of a dialogue ends the
// session without a crash: what was answered is the start of the full
// dialogue's replies, nothing is delivered twice, and a session that got
// its greeting out is reported ended exactly once.
TEST_F(SMTPServerTest, FailureAtEveryOperationEndsTheSessionQuietly) {
    const std::string dialogue = Lines({"EHLO pc1", "AUTH PLAIN AHVzZXIAc2VjcmV0", "MAIL FROM:<s@x>",
                                        "RCPT TO:<r@y>", "DATA", "x", ".", "NOOP", "DATA", "y", ".", "QUIT"});
    TFailingIOHandler reference(-1);
    // Chunks of 7 bytes spread the dialogue over many reads interleaved with the sends.
    reference.Feed(dialogue, 7);
    RunScripted(reference);
    const std::string all = [&] {
        std::string r;
        for (const auto& s : reference.Sends) r += s;
        return r;
    }();
    ASSERT_EQ(Received.size(), 2u);
    // More than ten operations, so the loop covers many failure points.
    ASSERT_GT(reference.Operations, 10);
    for (int failAt = 1; failAt <= reference.Operations; ++failAt) {
        SCOPED_TRACE("failing operation " + std::to_string(failAt));
        Received.clear();
        const int before = Disconnects;
        TFailingIOHandler io(failAt);
        io.Feed(dialogue, 7);
        std::string error;
        RunScripted(io, &error);
        std::string sent;
        for (const auto& s : io.Sends) sent += s;
        // The bytes sent before the failure must be a prefix of the reference sends, and shorter
        // than them.
        EXPECT_EQ(all.compare(0, sent.size(), sent), 0) << sent;
        EXPECT_LT(sent.size(), all.size());
        // At most the reference run's two messages: a failure never makes the server deliver a
        // message twice.
        EXPECT_LE(Received.size(), 2u);
        // The greeting is the first send: when it fails the session never began.
        EXPECT_EQ(Disconnects - before, failAt == 1 ? 0 : 1);
    }
}

// A connection whose thread cannot be started is told so, instead of being
// left unanswered (and its slot taken) for good.
TEST_F(SMTPServerTest, ConnectionWithoutThreadIsAnswered421) {
    testing_threads::ThreadsRunningOut scheduler(1);
    Server.SetScheduler(&scheduler);
    Start();
    {
        TLoopbackClient refused(Port);
        EXPECT_EQ(refused.ReadReply(), "421 4.3.2 Service not available, closing transmission channel");
        EXPECT_TRUE(refused.ReadsClosed());
    }
    TLoopbackClient served(Port);
    EXPECT_EQ(served.ReadReply(), "220 Welcome to the SMTP Server");
    // The server is stopped here, while the local scheduler still exists; TearDown's stop would
    // only come after the scheduler is destroyed.
    Server.SetActive(false);
    Server.SetScheduler(nullptr);
}

// A refused peer must not take the only slot: with MaxConnections 1 and a
// session running, it still hears 554, not the over-limit 300, and neither
// its connect nor its disconnect reaches the application.
TEST_F(SMTPServerTest, RefusedPeerIsDeniedBeforeTheLimitAndRaisesNothing) {
    std::vector<std::string> peers;
    // Read by OnCheckPeer on a server thread, so the change below is made under Lock.
    bool allow = true;
    Server.OnCheckPeer = [&](const std::string& APeerIP, bool& VAllowed) {
        std::lock_guard<std::mutex> lock(Lock);
        peers.push_back(APeerIP);
        VAllowed = allow;
    };
    // Atomic because OnConnect runs on server threads.
    std::atomic<int> connects{0};
    Server.OnConnect = [&](TIdContext&) { ++connects; };
    Server.SetMaxConnections(1);
    Start();
    TLoopbackClient served(Port);
    EXPECT_EQ(served.ReadReply(), "220 Welcome to the SMTP Server");
    {
        std::lock_guard<std::mutex> lock(Lock);
        allow = false;
    }
    for (int i = 0; i < 3; ++i) {
        TLoopbackClient refused(Port);
        EXPECT_EQ(refused.ReadReply(), "554 5.7.1 Access denied");
        EXPECT_TRUE(refused.ReadsClosed());
    }
    served.SendLine("NOOP");
    EXPECT_EQ(served.ReadReply(), "250 2.0.0 Ok");
    served.SendLine("QUIT");
    EXPECT_EQ(served.ReadReply(), "221 Signing Off");
    ASSERT_TRUE(WaitDisconnects(1));
    // Only the served client reached OnConnect.
    EXPECT_EQ(connects.load(), 1);
    std::lock_guard<std::mutex> lock(Lock);
    EXPECT_EQ(Disconnects, 1);
    // Four calls: the served client and each of the three refused ones went through OnCheckPeer.
    ASSERT_EQ(peers.size(), 4u);
    for (const std::string& peer : peers) EXPECT_EQ(peer, "127.0.0.1");
}

}  // namespace
