// The SMTP client against a scripted loopback peer that answers from a table
// and records what it received, and once against a real upstream server
// (python3's aiosmtpd).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "Core/IdExceptionCore.h"
#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdSMTP.h"
#include "Protocols/IdText.h"
#include "tests/LoopbackListener.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// What the peer answers to a command: the reply's lines joined by CR LF
// (without the last one), after DelayMs. An empty text: no answer at all.
struct TAnswer {
    std::string Text;
    int DelayMs = 0;
};

// A scripted SMTP server on 127.0.0.1: accepts connections one after another,
// greets, answers every command line from its table (exact line first, then
// the command word) and collects the DATA text up to ".". Every wait is
// bounded, so a client that hangs fails its test instead of blocking it.
class TScriptedPeer {
public:
    TScriptedPeer() {
        FListener = ListenOnLoopback(FPort);
        // Serve looks this key up once per accepted connection, before reading anything, so
        // overriding it changes the banner of every later session.
        Set("<greeting>", "220 peer.example ESMTP");
        // By default the client sees 8BITMIME and neither PIPELINING nor AUTH, so unless a test
        // overrides EHLO it runs the plain transaction without a login.
        Set("EHLO", "250-peer.example\r\n250 8BITMIME");
        Set("HELO", "250 peer.example");
        Set("RSET", "250 2.0.0 Ok");
        Set("MAIL", "250 2.1.0 Ok");
        Set("RCPT", "250 2.1.5 Ok");
        // Serve enters its data mode only when the exact line DATA gets an answer starting with
        // 354, so a test that overrides DATA with a refusal keeps the peer reading command lines.
        Set("DATA", "354 End data with <CR><LF>.<CR><LF>");
        // Sent once a dot line has closed the data text, so a test sets "." to refuse, silence or
        // delay the final reply of a message.
        Set(".", "250 2.0.0 Ok: queued");
        Set("QUIT", "221 2.0.0 Bye");
        // The thread starts after the listener and the default table exist; later Set calls from
        // the test still reach it because Set and Lookup lock the same FMutex.
        FThread = std::thread([this] { Run(); });
    }
    ~TScriptedPeer() {
        // Run and Serve recheck FStop between 50 ms polls, so the join waits for at most one poll
        // interval plus any DelayMs sleep or send that is under way.
        FStop = true;
        FThread.join();
        ::close(FListener);
    }

    int Port() const { return FPort; }
    void Set(const std::string& AKey, std::string AText, int ADelayMs = 0) {
        std::lock_guard lock(FMutex);
        // Replaces any earlier entry for the key; a key is either a whole command line or an
        // upper-case command word, the two forms Lookup tries in that order.
        FAnswers[AKey] = TAnswer{std::move(AText), ADelayMs};
    }
    // Command lines received, over all sessions.
    std::vector<std::string> Commands() const {
        std::lock_guard lock(FMutex);
        // Returned by value, so the caller gets a copy taken under the lock and can inspect it
        // while the peer thread keeps appending.
        return FCommands;
    }
    // Per command line, the number of the read that completed it.
    std::vector<int> Reads() const {
        std::lock_guard lock(FMutex);
        // Equal numbers mean the lines arrived in the same recv, which is how the pipelining tests
        // tell one send for many commands from a send per command.
        return FReads;
    }
    // The DATA texts as received (still dot-stuffed), without the closing "." line.
    std::vector<std::string> Messages() const {
        std::lock_guard lock(FMutex);
        return FMessages;
    }
    // Reads that carried DATA text, per message.
    std::vector<int> DataReads() const {
        std::lock_guard lock(FMutex);
        // A count that stays small for a long message shows the text reached the peer in few large
        // reads, each of up to 64 KB.
        return FDataReads;
    }
    // Counts accepted connections; atomic because the peer thread increments it while the test
    // thread reads it.
    int Sessions() const { return FSessions.load(); }

private:
    void Run() {
        // Sessions are served one at a time on this thread: a second connection waits unaccepted
        // until the current session's Serve returns.
        while (!FStop) {
            pollfd pfd{FListener, POLLIN, 0};
            // A 50 ms poll instead of a blocking accept lets the destructor's FStop end the loop
            // even when no client ever connects.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const int fd = ::accept(FListener, nullptr, nullptr);
            if (fd < 0) continue;
            ++FSessions;
            Serve(fd);
            ::close(fd);
        }
    }

    TAnswer Lookup(const std::string& ALine) {
        std::lock_guard lock(FMutex);
        // The exact line wins over the command word, so a test can answer one particular RCPT line
        // or one base64 login line differently from all other lines.
        if (auto it = FAnswers.find(ALine); it != FAnswers.end()) return it->second;
        // The word ends at the first space or colon: "MAIL FROM: <x>" gives MAIL, "RCPT TO:<a@b>"
        // gives RCPT, and a line with neither, such as a base64 login line, is taken whole.
        std::string verb = ALine.substr(0, ALine.find_first_of(" :"));
        // Only the word is upper-cased, so "vrfy x" still finds "VRFY" while the exact-line lookup
        // above stays case-sensitive.
        for (char& c : verb) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (auto it = FAnswers.find(verb); it != FAnswers.end()) return it->second;
        // Any line the table does not know gets a permanent 500 at once, which the client sees
        // like any other refusal.
        return TAnswer{"500 5.5.2 Unknown command"};
    }

    static void SendAll(int AFd, const std::string& ABytes) {
        std::size_t done = 0;
        while (done < ABytes.size()) {
            // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
            // process; a failed or zero send abandons the rest of the bytes without reporting it.
            const ssize_t n = ::send(AFd, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += std::size_t(n);
        }
    }

    // Returns false when the session should end.
    bool Answer(int AFd, const TAnswer& AAnswer) {
        // The sleep comes before anything is written, so the client sees no part of the reply
        // until DelayMs has passed.
        if (AAnswer.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(AAnswer.DelayMs));
        if (!AAnswer.Text.empty()) SendAll(AFd, AAnswer.Text + "\r\n");
        return true;
    }

    void Serve(int AFd) {
        // The greeting goes out before the deadline is taken and before the first read, as a
        // server speaks first.
        Answer(AFd, Lookup("<greeting>"));
        // Twenty seconds cap each session, so a client that never sends QUIT and never closes
        // still lets Run go back to accepting and lets the destructor finish.
        const auto deadline = TClock::now() + 20s;
        std::string buffer, data;
        bool inData = false;
        int reads = 0, dataReads = 0;
        // One 64 KB buffer per recv; a text larger than that needs at least one read per 64 KB,
        // which bounds what DataReads can show.
        std::vector<char> chunk(1 << 16);
        while (!FStop && TClock::now() < deadline) {
            pollfd pfd{AFd, POLLIN, 0};
            // Every wait is a 50 ms poll so FStop and the deadline are rechecked often; a poll
            // error is treated like a timeout.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(AFd, chunk.data(), chunk.size(), 0);
            // Zero is the client's orderly close and a negative value an error; either ends the
            // session, and an unfinished command line or an unterminated data text is dropped
            // unrecorded.
            if (n <= 0) return;
            ++reads;
            buffer.append(chunk.data(), std::size_t(n));
            // Consumes everything already buffered, since one recv may carry several pipelined
            // commands, or the end of the data text followed by the next command.
            for (;;) {
                if (inData) {
                    // A read is counted only when it added bytes to the text, so a read spent
                    // entirely on command lines does not raise dataReads.
                    if (!buffer.empty()) ++dataReads;
                    data += buffer;
                    buffer.clear();
                    // The terminator is either a dot line at the very start (an empty text) or CR
                    // LF, dot, CR LF inside the text. Example: for "a\r\n.\r\nQUIT\r\n" find gives
                    // 1, end becomes 3, the message is "a\r\n" and buffer gets back "QUIT\r\n";
                    // for ".\r\n" end stays 0 and the message is empty.
                    std::size_t end = data.rfind(".\r\n", 0) == 0 ? 0 : data.find("\r\n.\r\n");
                    if (end == std::string::npos) break;
                    if (end > 0) end += 2;  // keep the last line's CR LF
                    // Whatever followed the terminator in the same read returns to the command
                    // buffer, so a command sent right after the text is still answered.
                    buffer = data.substr(end + 3);
                    {
                        std::lock_guard lock(FMutex);
                        FMessages.push_back(data.substr(0, end));
                        // Pushed under the same lock as the message, so entry i of DataReads
                        // belongs to entry i of Messages.
                        FDataReads.push_back(dataReads);
                    }
                    data.clear();
                    inData = false;
                    // The final reply goes out only after the message is recorded, so once the
                    // client has read it, Messages() already holds the text.
                    Answer(AFd, Lookup("."));
                    continue;
                }
                // Lines end only at CR LF: a bare LF stays inside the line, and a line without CR
                // LF waits for more input.
                const std::size_t eol = buffer.find("\r\n");
                if (eol == std::string::npos) break;
                const std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 2);
                {
                    std::lock_guard lock(FMutex);
                    FCommands.push_back(line);
                    // Recorded before the answer is looked up and sent, so a command appears in
                    // Commands() even when its answer is empty and the peer stays silent.
                    FReads.push_back(reads);
                }
                const TAnswer answer = Lookup(line);
                Answer(AFd, answer);
                // Compared with the exact line, so "data" would get the DATA answer from the table
                // by its word but would not start data mode.
                if (line == "DATA" && answer.Text.rfind("354", 0) == 0) {
                    inData = true;
                    dataReads = 0;
                }
                // QUIT ends the session after its reply whatever the reply was; Run then closes
                // the socket and waits for the next connection.
                if (line == "QUIT") return;
            }
        }
    }

    int FListener = -1;
    int FPort = 0;
    // Set by the destructor on the test thread, read by the peer thread.
    std::atomic<bool> FStop{false};
    std::atomic<int> FSessions{0};
    // Guards the table and all four record vectors; mutable so the const getters can lock it.
    mutable std::mutex FMutex;
    std::map<std::string, TAnswer> FAnswers;
    std::vector<std::string> FCommands;
    std::vector<int> FReads;
    std::vector<std::string> FMessages;
    std::vector<int> FDataReads;
    std::thread FThread;
};

std::string Base64(const std::string& AText) {
    // Tests compare the client's login lines with the encoder's own output for the same text, so
    // no expected line is written in base64 by hand.
    return TIdEncoderMIME().EncodeText(AText);
}

// The commands after the greeting exchange (the first command, EHLO).
std::vector<std::string> AfterEhlo(const std::vector<std::string>& ACommands) {
    // Drops only the first element whatever it is; an empty list is returned as it is, so begin()
    // + 1 is never taken on it.
    return ACommands.empty() ? ACommands : std::vector<std::string>(ACommands.begin() + 1, ACommands.end());
}

class SMTPClientTest : public ::testing::Test {
protected:
    // Runs after the fixture's constructor has built Peer, so Peer.Port() is already valid here.
    void SetUp() override {
        Client.SetHost("127.0.0.1");
        Client.SetPort(Peer.Port());
        // Five seconds bound every reply wait, so a client that misreads the script fails the test
        // instead of hanging it.
        Client.SetReadTimeout(5000);
        // A fixed name makes the first command predictable: "EHLO client.example".
        Client.SetHeloName("client.example");
    }

    // From sender@origin.example to rcpt@dest.example.
    void FillMessage(TIdMessage& AMsg) {
        AMsg.From().SetAddress("sender@origin.example");
        AMsg.Recipients.Add().SetAddress("rcpt@dest.example");
        AMsg.Subject = "Quarterly figures";
        AMsg.Body.Add("Hello,");
        // The leading dot checks dot-stuffing: the peer must receive "..a line that starts with a
        // dot".
        AMsg.Body.Add(".a line that starts with a dot");
    }

    // Declared before Client, so Peer is built first and destroyed last, after the client has
    // gone.
    TScriptedPeer Peer;
    TIdSMTP Client;
};

// ---- Connect and greeting -----------------------------------------------------

TEST_F(SMTPClientTest, EhloFillsCapabilitiesWithTheLinesAfterTheFirst) {
    // The first EHLO line is the server's own text; each later line loses its "250-" or "250 "
    // prefix, so four lines give three capabilities.
    Peer.Set("EHLO", "250-peer.example greets you\r\n250-PIPELINING\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME");
    // Connect without arguments uses the host and port set in SetUp.
    Client.Connect();
    EXPECT_TRUE(Client.IsConnected());
    EXPECT_EQ(Client.Capabilities(), (TStrings{"PIPELINING", "AUTH LOGIN PLAIN", "8BITMIME"}));
    // Only EHLO and no QUIT: Connect returns after the greeting exchange and leaves the session
    // open.
    EXPECT_EQ(Peer.Commands(), (std::vector<std::string>{"EHLO client.example"}));
}

TEST_F(SMTPClientTest, EhloRefusedFallsBackToHeloWithTheSameName) {
    // A 502 refusal of EHLO makes the client retry with HELO under the same name; the capability
    // list stays empty.
    Peer.Set("EHLO", "502 5.5.1 Command not implemented");
    Client.Connect();
    EXPECT_TRUE(Client.Capabilities().Empty());
    EXPECT_EQ(Peer.Commands(), (std::vector<std::string>{"EHLO client.example", "HELO client.example"}));
}

TEST_F(SMTPClientTest, WithoutUseEhloOnlyHeloIsSent) {
    Client.SetUseEhlo(false);
    Client.Connect();
    EXPECT_EQ(Peer.Commands(), (std::vector<std::string>{"HELO client.example"}));
}

TEST_F(SMTPClientTest, EmptyHeloNameGivesTheLocalHostName) {
    char name[256] = {};
    // Passing sizeof name - 1 keeps the last byte zero even if the host name is cut short, so name
    // is always a terminated string.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    Client.SetHeloName("");
    Client.Connect();
    EXPECT_EQ(Peer.Commands(), (std::vector<std::string>{std::string("EHLO ") + name}));
}

// A refused greeting or HELO: the reply is raised, QUIT is sent, the client
// ends disconnected; a failing QUIT does not replace the error.
struct TGreetingFailure {
    const char* Name;
    std::map<std::string, std::string> Answers;
    int Code;
    // The reply text without its code or enhanced code, every line ending in CR LF.
    std::string Message;
    // The enhanced status code as text; empty when the reply carries none.
    std::string Enhanced;
};

TEST_F(SMTPClientTest, GreetingFailuresDisconnect) {
    const std::vector<TGreetingFailure> rows = {
        {"greeting 554", {{"<greeting>", "554 5.3.2 Not now"}}, 554, "Not now\r\n", "5.3.2"},
        {"greeting 421 multi-line",
         {{"<greeting>", "421-busy\r\n421 try later"}},
         421,
         "busy\r\ntry later\r\n",
         ""},
        {"HELO refused",
         {{"EHLO", "500 what"}, {"HELO", "501 5.5.4 Bad name"}},
         501,
         "Bad name\r\n",
         "5.5.4"},
        {"QUIT fails too: the greeting's refusal stays",
         {{"<greeting>", "554 no"}, {"QUIT", "500 5.5.1 eh"}},
         554,
         "no\r\n",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // A fresh peer and client per row, so one row's answers and connection state cannot reach
        // the next.
        TScriptedPeer peer;
        for (const auto& [key, text] : row.Answers) peer.Set(key, text);
        TIdSMTP client;
        client.SetReadTimeout(5000);
        client.SetHeloName("client.example");
        try {
            client.Connect("127.0.0.1", peer.Port());
            ADD_FAILURE() << "no error";
        } catch (const EIdSMTPReplyError& e) {
            EXPECT_EQ(e.ErrorCode(), row.Code);
            EXPECT_EQ(std::string(e.what()), row.Message);
            EXPECT_EQ(e.EnhancedCode().ReplyAsStr(), row.Enhanced);
        }
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(peer.Commands().back(), "QUIT");
    }
}

TEST_F(SMTPClientTest, ConnectionRefusedIsTheSocketError) {
    int closedPort;
    {
        // Leaving the scope runs the peer's destructor, which closes its listener, so nothing of
        // this test listens on closedPort when Connect tries it.
        TScriptedPeer gone;
        closedPort = gone.Port();
    }
    // The failure must be the socket error, not a reply error, since no reply was ever read.
    EXPECT_THROW(Client.Connect("127.0.0.1", closedPort), EIdSocketError);
    EXPECT_FALSE(Client.IsConnected());
}

// ---- Login ------------------------------------------------------------------

struct TLoginRow {
    const char* Name;
    std::string AuthLine;
    std::string Username;
    // True when AUTH LOGIN and the two base64 lines must follow EHLO; false when no command at all
    // may follow it.
    bool ExpectLogin;
};

TEST_F(SMTPClientTest, AuthLoginOnlyWithAUserNameAndWhenOffered) {
    // The rows cover a missing user name, the "AUTH=" form, lower case with LOGIN not first, an
    // AUTH line without LOGIN, and a keyword that only begins with AUTH.
    const std::vector<TLoginRow> rows = {
        {"AUTH LOGIN PLAIN, no user", "AUTH LOGIN PLAIN", "", false},
        {"AUTH LOGIN PLAIN, user", "AUTH LOGIN PLAIN", "scanner", true},
        {"AUTH=LOGIN", "AUTH=LOGIN", "scanner", true},
        {"lower case, LOGIN last", "auth plain login", "scanner", true},
        {"only PLAIN", "AUTH PLAIN CRAM-MD5", "scanner", false},
        {"AUTHX is no AUTH line", "AUTHX LOGIN", "scanner", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScriptedPeer peer;
        peer.Set("EHLO", "250-peer.example\r\n250 " + row.AuthLine);
        peer.Set("AUTH LOGIN", "334 VXNlcm5hbWU6");
        // The peer answers the exact base64 lines of the user name and the password; any other
        // encoding would get the 500 fallback.
        peer.Set(Base64("scanner"), "334 UGFzc3dvcmQ6");
        peer.Set(Base64("s3cret!"), "235 2.7.0 Authentication successful");
        TIdSMTP client;
        client.SetReadTimeout(5000);
        client.SetHeloName("client.example");
        client.SetUsername(row.Username);
        client.SetPassword("s3cret!");
        client.Connect("127.0.0.1", peer.Port());
        // When LOGIN cannot be used, Authenticate returns false without raising and without
        // sending anything.
        EXPECT_EQ(client.Authenticate(), row.ExpectLogin);
        EXPECT_EQ(client.Authenticated(), row.ExpectLogin);
        const std::vector<std::string> expected =
            row.ExpectLogin ? std::vector<std::string>{"AUTH LOGIN", Base64("scanner"), Base64("s3cret!")}
                            : std::vector<std::string>{};
        EXPECT_EQ(AfterEhlo(peer.Commands()), expected);
    }
}

TEST_F(SMTPClientTest, WrongCodeInTheLoginIsRaisedAndTheClientStaysConnected) {
    Peer.Set("EHLO", "250-peer.example\r\n250 AUTH LOGIN");
    Peer.Set("AUTH LOGIN", "334 VXNlcm5hbWU6");
    Peer.Set(Base64("scanner"), "334 UGFzc3dvcmQ6");
    Peer.Set(Base64("wrong"), "535 5.7.8 Authentication credentials invalid");
    Client.SetUsername("scanner");
    Client.SetPassword("wrong");
    Client.Connect();
    TIdMessage msg;
    FillMessage(msg);
    try {
        // SendMail logs in before its transaction, so the 535 to the password line surfaces here
        // and not from Connect.
        Client.SendMail(msg);
        ADD_FAILURE() << "no error";
    } catch (const EIdSMTPReplyError& e) {
        EXPECT_EQ(e.ErrorCode(), 535);
        EXPECT_EQ(std::string(e.what()), "Authentication credentials invalid\r\n");
    }
    EXPECT_FALSE(Client.Authenticated());
    // A refused login leaves the connection open; the transaction never started, as the last
    // command shows.
    EXPECT_TRUE(Client.IsConnected());
    EXPECT_EQ(Peer.Commands().back(), Base64("wrong"));
}

TEST_F(SMTPClientTest, SaslWithoutMechanismsFails) {
    // atSASL with an empty mechanism list, against the default EHLO that offers no AUTH at all.
    Client.SetAuthType(atSASL);
    Client.Connect();
    TIdMessage msg;
    FillMessage(msg);
    try {
        Client.SendMail(msg);
        ADD_FAILURE() << "no error";
    } catch (const EIdSASLMechNeeded& e) {
        EXPECT_STREQ(e.what(), "Need SASL mechanisms to login with it!!");
    }
    EXPECT_TRUE(Client.IsConnected());
    // Nothing followed EHLO: the error is raised before any command goes out.
    EXPECT_EQ(AfterEhlo(Peer.Commands()), std::vector<std::string>{});
}

// Answers each challenge with "re:" + the challenge; counts Finish calls.
class TEchoSASL : public TIdSASL {
public:
    explicit TEchoSASL(std::string AName) : FName(std::move(AName)) {}
    std::string ServiceName() const override { return FName; }
    // Gets the challenge already decoded and returns plain text; the client base64-encodes the
    // result, which is why the peer's keys are Base64("re:" + challenge).
    std::string Answer(const std::string& AChallenge) override {
        Challenges.push_back(AChallenge);
        return "re:" + AChallenge;
    }
    // Counted so a test can tell which mechanism the client finished after a success.
    void Finish() override { ++Finished; }
    std::vector<std::string> Challenges;
    int Finished = 0;

private:
    // The name matched against the AUTH line and sent as "AUTH <name>".
    std::string FName;
};

TEST_F(SMTPClientTest, SaslTriesOfferedMechanismsFromTheLast) {
    // Offered as XFIRST then XSECOND; the client's list adds XTHIRD, which is never tried because
    // the server does not offer it.
    Peer.Set("EHLO", "250-peer.example\r\n250 AUTH XFIRST XSECOND");
    // A 504 to the first attempt is no credential refusal, so the client goes on to the next
    // mechanism.
    Peer.Set("AUTH XSECOND", "504 5.5.4 not now");
    Peer.Set("AUTH XFIRST", "334 " + Base64("one"));
    // Trailing spaces after the base64 challenge; the expected "two" in first.Challenges shows
    // they are ignored before decoding.
    Peer.Set(Base64("re:one"), "334 " + Base64("two") + "   ");
    Peer.Set(Base64("re:two"), "235 2.7.0 ok");
    TEchoSASL first("XFIRST"), second("XSECOND"), notOffered("XTHIRD");
    Client.SetAuthType(atSASL);
    Client.SASLMechanisms().Add(first);
    Client.SASLMechanisms().Add(second);
    Client.SASLMechanisms().Add(notOffered);
    Client.Connect();
    EXPECT_TRUE(Client.Authenticate());
    // The client starts from the last list entry the server offers, XSECOND, then goes to XFIRST.
    EXPECT_EQ(AfterEhlo(Peer.Commands()),
              (std::vector<std::string>{"AUTH XSECOND", "AUTH XFIRST", Base64("re:one"), Base64("re:two")}));
    EXPECT_EQ(first.Challenges, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(first.Finished, 1);
    EXPECT_EQ(second.Finished, 0);
    EXPECT_TRUE(Client.Authenticate());  // once logged in, nothing more is sent
    // Five lines: EHLO plus the four of the first login, so the second Authenticate sent nothing.
    EXPECT_EQ(Peer.Commands().size(), 5u);
}

// Wrong credentials cost one attempt: the next mechanism would carry the same secret.
TEST_F(SMTPClientTest, SaslStopsAfterCredentialsRefused) {
    Peer.Set("EHLO", "250-peer.example\r\n250 AUTH XFIRST XSECOND");
    // A 535 to the first mechanism tried ends the attempt: XFIRST, whose answer would be 235, is
    // never sent.
    Peer.Set("AUTH XSECOND", "535 5.7.8 Authentication credentials invalid");
    Peer.Set("AUTH XFIRST", "235 2.7.0 ok");
    TEchoSASL first("XFIRST"), second("XSECOND");
    Client.SetAuthType(atSASL);
    Client.SASLMechanisms().Add(first);
    Client.SASLMechanisms().Add(second);
    Client.Connect();
    EXPECT_FALSE(Client.Authenticate());
    EXPECT_EQ(AfterEhlo(Peer.Commands()), (std::vector<std::string>{"AUTH XSECOND"}));
    // Authenticate does not raise the refusal; it returns false and leaves the reply in
    // LastCmdResult.
    EXPECT_EQ(Client.LastCmdResult().NumericCode(), 535);
}

TEST_F(SMTPClientTest, DestroyedMechanismLeavesTheList) {
    {
        TEchoSASL gone("XGONE");
        Client.SASLMechanisms().Add(gone);
        EXPECT_EQ(Client.SASLMechanisms().Count(), 1);
    }
    // The mechanism takes itself out of the list when destroyed, so the count drops from 1 to 0
    // when gone leaves its scope.
    EXPECT_EQ(Client.SASLMechanisms().Count(), 0);
}

TEST_F(SMTPClientTest, AtNoneSendsNoAuthEvenWithAUserName) {
    Peer.Set("EHLO", "250-peer.example\r\n250 AUTH LOGIN");
    Client.SetAuthType(atNone);
    Client.SetUsername("scanner");
    Client.Connect();
    // atNone counts as logged in: true with nothing sent, although a user name is set and LOGIN is
    // offered.
    EXPECT_TRUE(Client.Authenticate());
    EXPECT_EQ(AfterEhlo(Peer.Commands()), std::vector<std::string>{});
}

TEST_F(SMTPClientTest, ReconnectRepeatsEhloAndLogin) {
    Peer.Set("EHLO", "250-peer.example\r\n250 AUTH LOGIN");
    Peer.Set("AUTH LOGIN", "334 VXNlcm5hbWU6");
    Peer.Set(Base64("scanner"), "334 UGFzc3dvcmQ6");
    Peer.Set(Base64("pw"), "235 2.7.0 ok");
    Client.SetUsername("scanner");
    Client.SetPassword("pw");
    // Two full rounds on one client object; the peer serves them as two sessions one after the
    // other.
    for (int round = 0; round < 2; ++round) {
        Client.Connect();
        TIdMessage msg;
        FillMessage(msg);
        Client.SendMail(msg);
        EXPECT_TRUE(Client.Authenticated());
        Client.Disconnect();
        // Disconnect clears Authenticated, so the second round must log in again, as the doubled
        // command list shows.
        EXPECT_FALSE(Client.Authenticated());
        EXPECT_FALSE(Client.IsConnected());
    }
    // MAIL FROM has a space after the colon and RCPT TO has none; the lists compare the exact wire
    // text.
    const std::vector<std::string> session = {"EHLO client.example",
                                              "AUTH LOGIN",
                                              Base64("scanner"),
                                              Base64("pw"),
                                              "RSET",
                                              "MAIL FROM: <sender@origin.example>",
                                              "RCPT TO:<rcpt@dest.example>",
                                              "DATA",
                                              "QUIT"};
    std::vector<std::string> both = session;
    both.insert(both.end(), session.begin(), session.end());
    // The data text and its dot line are no command lines, so each session ends with DATA, QUIT.
    EXPECT_EQ(Peer.Commands(), both);
    EXPECT_EQ(Peer.Sessions(), 2);
}

// ---- The transaction ----------------------------------------------------------

TEST_F(SMTPClientTest, DefaultWireSequenceAndMessageText) {
    TIdMessage msg;
    FillMessage(msg);
    // The message carries its own X-Mailer, so the check below shows that the client's setting
    // decides the header.
    msg.ExtraHeaders.SetValue("X-Mailer", "someone else");
    Client.Connect();
    Client.SendMail(msg);
    // MessageAccepted reflects the final reply to the dot line, 250 here.
    EXPECT_TRUE(Client.MessageAccepted());
    Client.Disconnect();
    EXPECT_EQ(Peer.Commands(),
              (std::vector<std::string>{"EHLO client.example", "RSET", "MAIL FROM: <sender@origin.example>",
                                        "RCPT TO:<rcpt@dest.example>", "DATA", "QUIT"}));
    ASSERT_EQ(Peer.Messages().size(), 1u);
    const std::string data = Peer.Messages()[0];
    EXPECT_NE(data.find("Subject: Quarterly figures\r\n"), std::string::npos);
    // The body line ".a line ..." went out with its dot doubled.
    EXPECT_NE(data.find("\r\n..a line that starts with a dot\r\n"), std::string::npos);
    EXPECT_EQ(data.find("X-Mailer"), std::string::npos);  // the empty MailAgent removes it
}

TEST_F(SMTPClientTest, MailAgentBecomesTheXMailerHeader) {
    TIdMessage msg;
    FillMessage(msg);
    Client.SetMailAgent("Tarvix relay");
    Client.Connect();
    Client.SendMail(msg);
    ASSERT_EQ(Peer.Messages().size(), 1u);
    // The agent string goes into the header unchanged.
    EXPECT_NE(Peer.Messages()[0].find("X-Mailer: Tarvix relay\r\n"), std::string::npos);
}

TEST_F(SMTPClientTest, RecipientsToThenCcThenBccAndBccNotInTheHeader) {
    TIdMessage msg;
    FillMessage(msg);
    msg.Recipients.Add().SetAddress("second@dest.example");
    msg.CCList.Add().SetAddress("copy@dest.example");
    msg.BccList.Add().SetAddress("hidden@dest.example");
    Client.Connect();
    Client.SendMail(msg);
    const auto commands = Peer.Commands();
    // Skips EHLO, RSET and MAIL at the front and DATA at the end, leaving only the RCPT lines: To
    // entries first, then CC, then Bcc.
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 3, commands.end() - 1),
              (std::vector<std::string>{"RCPT TO:<rcpt@dest.example>", "RCPT TO:<second@dest.example>",
                                        "RCPT TO:<copy@dest.example>", "RCPT TO:<hidden@dest.example>"}));
    ASSERT_EQ(Peer.Messages().size(), 1u);
    // The Bcc address is in the envelope only, nowhere in the text.
    EXPECT_EQ(Peer.Messages()[0].find("hidden@"), std::string::npos);
}

TEST_F(SMTPClientTest, EmptyFromGivesTheNullSender) {
    TIdMessage msg;
    // No From is set, so MAIL FROM gets the empty path "<>".
    msg.Recipients.Add().SetAddress("rcpt@dest.example");
    msg.Body.Add("x");
    Client.Connect();
    Client.SendMail(msg);
    // Index 2 after EHLO and RSET.
    EXPECT_EQ(Peer.Commands()[2], "MAIL FROM: <>");
}

TEST_F(SMTPClientTest, EveryTransactionStartsWithRset) {
    Client.Connect();
    for (int i = 0; i < 2; ++i) {
        TIdMessage msg;
        FillMessage(msg);
        Client.SendMail(msg);
    }
    // Both transactions begin with RSET, the first one on a fresh connection too.
    EXPECT_EQ(AfterEhlo(Peer.Commands()),
              (std::vector<std::string>{
                  "RSET", "MAIL FROM: <sender@origin.example>", "RCPT TO:<rcpt@dest.example>", "DATA", "RSET",
                  "MAIL FROM: <sender@origin.example>", "RCPT TO:<rcpt@dest.example>", "DATA"}));
    EXPECT_EQ(Peer.Messages().size(), 2u);
}

TEST_F(SMTPClientTest, WithoutConnectionNotConnected) {
    TIdMessage msg;
    FillMessage(msg);
    try {
        // The client was never connected, so SendMail raises before any command.
        Client.SendMail(msg);
        ADD_FAILURE() << "no error";
    } catch (const EIdNotConnected& e) {
        EXPECT_STREQ(e.what(), "Not Connected");
    }
}

// The refusals of one transaction to a and b, plain and pipelined.
enum THandler { hNone, hContinue, hStop };

struct TRefusalRow {
    const char* Name;
    std::map<std::string, std::string> Answers;
    // hNone leaves OnFailedRecipient unset; hContinue and hStop make the handler set VContinue to
    // true or false.
    THandler Handler;
    // Commands after EHLO (the DATA text not included).
    std::vector<std::string> Commands;
    int ErrorCode;  // 0: no error
    std::string ErrorText;
    // Whether the peer recorded a message; with a "." answer in the row, the text arrived but the
    // client must still report the message as not accepted.
    bool Delivered;
    bool Closed = false;  // the client cut the connection instead of ending the text
};

// The exact wire forms for the fixed message that SMTPRefusalTest::Run sends.
const std::string kMailA = "MAIL FROM: <sender@origin.example>";
const std::string kRcptA = "RCPT TO:<a@dest.example>";
const std::string kRcptB = "RCPT TO:<b@dest.example>";

class SMTPRefusalTest : public SMTPClientTest {
protected:
    // Builds its own peer and client per row, so rows run apart from the fixture's Peer and
    // Client, which stay idle here.
    void Run(const TRefusalRow& ARow, bool APipelined) {
        SCOPED_TRACE(ARow.Name);
        TScriptedPeer peer;
        for (const auto& [key, text] : ARow.Answers) peer.Set(key, text);
        // Set after the row's own answers, so PIPELINING is offered whenever the row runs
        // pipelined.
        if (APipelined) peer.Set("EHLO", "250-peer.example\r\n250 PIPELINING");
        TIdSMTP client;
        client.SetReadTimeout(5000);
        client.SetHeloName("client.example");
        // SetPipeLine only asks for pipelining; the client pipelines only when EHLO offers
        // PIPELINING, as PipeLineWithoutTheCapabilityIsPlain shows.
        client.SetPipeLine(APipelined);
        std::vector<std::string> asked;
        if (ARow.Handler != hNone)
            client.OnFailedRecipient = [&](TIdSMTPBase&, const std::string& AAddress,
                                           const std::string& ACode, const std::string& AText,
                                           bool& VContinue) {
                // Every call must start with VContinue true, so one refusal's choice is not
                // carried over to the next refused recipient.
                EXPECT_TRUE(VContinue);
                asked.push_back(AAddress + " " + ACode + " " + AText);
                // hContinue lets the client go on with the other recipients; hStop makes this
                // refusal end the transaction.
                VContinue = ARow.Handler == hContinue;
            };
        client.Connect("127.0.0.1", peer.Port());
        TIdMessage msg;
        msg.From().SetAddress("sender@origin.example");
        msg.Recipients.Add().SetAddress("a@dest.example");
        msg.Recipients.Add().SetAddress("b@dest.example");
        msg.Body.Add("text");
        int code = 0;
        std::string text;
        try {
            client.SendMail(msg);
        } catch (const EIdSMTPReplyError& e) {
            code = e.ErrorCode();
            text = e.what();
        }
        EXPECT_EQ(code, ARow.ErrorCode);
        EXPECT_EQ(text, ARow.ErrorText);
        EXPECT_EQ(AfterEhlo(peer.Commands()), ARow.Commands);
        EXPECT_EQ(peer.Messages().size(), ARow.Delivered ? 1u : 0u);
        // A row with its own "." answer refuses the final reply, so Delivered alone does not mean
        // accepted.
        EXPECT_EQ(client.MessageAccepted(), ARow.Delivered && !ARow.Answers.count("."));
        // Closed rows expect the client to have cut the connection; in every other row it must
        // still be connected after the error.
        EXPECT_EQ(client.IsConnected(), !ARow.Closed);
        if (ARow.Handler != hNone) {
            EXPECT_FALSE(asked.empty());
            for (const auto& line : asked) EXPECT_NE(line.find(" 550 "), std::string::npos) << line;
        }
    }
};

TEST_F(SMTPRefusalTest, PlainTransaction) {
    // Each reply is read before the next command: a refused MAIL gets no RSET after it, a refused
    // RCPT without a handler or with hStop is followed by RSET, and when every recipient is
    // refused the last refusal is raised, the multi-line one as "b unknown\r\nreally\r\n".
    const std::vector<TRefusalRow> rows = {
        {"all accepted", {}, hNone, {"RSET", kMailA, kRcptA, kRcptB, "DATA"}, 0, "", true},
        {"MAIL refused: no RSET",
         {{"MAIL", "550 5.1.0 Sender rejected"}},
         hNone,
         {"RSET", kMailA},
         550,
         "Sender rejected\r\n",
         false},
        {"first of two refused, no handler: stops there",
         {{kRcptA, "550 5.1.1 No such user"}},
         hNone,
         {"RSET", kMailA, kRcptA, "RSET"},
         550,
         "No such user\r\n",
         false},
        {"first of two refused, handler continues",
         {{kRcptA, "550 5.1.1 No such user"}},
         hContinue,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA"},
         0,
         "",
         true},
        {"second refused, handler stops",
         {{kRcptB, "550 5.1.1 No such user"}},
         hStop,
         {"RSET", kMailA, kRcptA, kRcptB, "RSET"},
         550,
         "No such user\r\n",
         false},
        {"all refused, handler continues: the last refusal",
         {{kRcptA, "550 5.1.1 a unknown"}, {kRcptB, "550-5.1.1 b unknown\r\n550 5.1.1 really"}},
         hContinue,
         {"RSET", kMailA, kRcptA, kRcptB, "RSET"},
         550,
         "b unknown\r\nreally\r\n",
         false},
        {"251 counts as accepted",
         {{"RCPT", "251 2.1.5 will forward"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA"},
         0,
         "",
         true},
        {"DATA 554",
         {{"DATA", "554 5.5.1 No valid recipients"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA", "RSET"},
         554,
         "No valid recipients\r\n",
         false},
        {"\".\" 552",
         {{".", "552 5.3.4 Message too big"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA", "RSET"},
         552,
         "Message too big\r\n",
         true},
        {"RSET refused is no failure",
         {{"RSET", "502 5.5.1 no"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA"},
         0,
         "",
         true},
    };
    // 251 counts as an accepted recipient, and a refused opening RSET does not fail the
    // transaction.
    for (const auto& row : rows) Run(row, false);
}

TEST_F(SMTPRefusalTest, PipelinedTransaction) {
    // Every command is sent before any reply is read; the first refusal is
    // raised after DATA has been answered. A refusal known when DATA is
    // answered 354 ends the connection: a "." would deliver the message to
    // the recipients that were taken.
    const std::vector<TRefusalRow> rows = {
        {"all accepted", {}, hNone, {"RSET", kMailA, kRcptA, kRcptB, "DATA"}, 0, "", true},
        {"RSET refused is no failure",
         {{"RSET", "502 5.5.1 no RSET"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA"},
         0,
         "",
         true},
        {"MAIL refused",
         {{"MAIL", "550 5.1.0 Sender rejected"}, {"DATA", "503 5.5.1 No sender"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA", "RSET"},
         550,
         "Sender rejected\r\n",
         false},
        {"one refused, no handler: cut, nothing delivered",
         {{kRcptA, "550 5.1.1 No such user"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA"},
         550,
         "No such user\r\n",
         false,
         true},
        {"one refused, handler stops: cut, nothing delivered",
         {{kRcptB, "550 5.1.1 No such user"}},
         hStop,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA"},
         550,
         "No such user\r\n",
         false,
         true},
        {"one refused, handler continues",
         {{kRcptA, "550 5.1.1 No such user"}},
         hContinue,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA"},
         0,
         "",
         true},
        {"all refused, handler continues",
         {{"RCPT", "550 5.1.1 unknown"}, {"DATA", "554 5.5.1 No valid recipients"}},
         hContinue,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA", "RSET"},
         550,
         "unknown\r\n",
         false},
        {"DATA 554",
         {{"DATA", "554 5.5.1 nope"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA", "RSET"},
         554,
         "nope\r\n",
         false},
        {"\".\" 451",
         {{".", "451 4.3.0 later"}},
         hNone,
         {"RSET", kMailA, kRcptA, kRcptB, "DATA", "RSET"},
         451,
         "later\r\n",
         true},
    };
    // Unlike the plain rows, a refused MAIL is followed by DATA here because every command was
    // already sent; those rows refuse DATA too, so the peer never enters data mode and RSET
    // follows.
    for (const auto& row : rows) Run(row, true);
}

TEST_F(SMTPClientTest, PipelinedCommandsGoOutInOneSend) {
    // Lower-case "pipelining" must still be recognised.
    Peer.Set("EHLO", "250-peer.example\r\n250 pipelining");
    Client.SetPipeLine(true);
    Client.Connect();
    TIdMessage msg;
    FillMessage(msg);
    msg.Recipients.Add().SetAddress("second@dest.example");
    Client.SendMail(msg);
    const auto reads = Peer.Reads();
    ASSERT_EQ(reads.size(), 6u);  // EHLO, RSET, MAIL, RCPT, RCPT, DATA
    // MAIL, both RCPT and DATA share the read number of RSET at index 1, so they arrived in one
    // recv; EHLO at index 0 went alone, before the capabilities were known.
    for (int i = 2; i < 6; ++i) EXPECT_EQ(reads[i], reads[1]) << "command " << i;
    EXPECT_EQ(Peer.Messages().size(), 1u);
    EXPECT_TRUE(Client.MessageAccepted());
}

TEST_F(SMTPClientTest, PipeLineWithoutTheCapabilityIsPlain) {
    Client.SetPipeLine(true);
    Client.Connect();
    TIdMessage msg;
    FillMessage(msg);
    Client.SendMail(msg);
    const auto reads = Peer.Reads();
    // Five lines: EHLO, RSET, MAIL, one RCPT, DATA.
    ASSERT_EQ(reads.size(), 5u);
    // Every command needed its own read, since the client waited for each reply before sending the
    // next.
    for (int i = 2; i < 5; ++i) EXPECT_NE(reads[i], reads[i - 1]) << "command " << i;
}

TEST_F(SMTPClientTest, DataTextIsNotSentLineByLine) {
    TIdMessage msg;
    FillMessage(msg);
    for (int i = 0; i < 2000; ++i) msg.Body.Add("line " + std::to_string(i) + " of a long body");
    Client.Connect();
    Client.SendMail(msg);
    // One message, and DataReads holds how many peer reads carried its text.
    ASSERT_EQ(Peer.DataReads().size(), 1u);
    EXPECT_LE(Peer.DataReads()[0], 8);  // about 60 KB: one send, however the kernel splits it
}

// ---- Envelope and stored text -------------------------------------------------

TEST_F(SMTPClientTest, EnvelopeOverloadReplacesTheMessageEnvelope) {
    TIdMessage msg;
    FillMessage(msg);
    msg.BccList.Add().SetAddress("hidden@dest.example");
    Client.Connect();
    // An empty sender and a recipient list given to SendMail replace From and all recipient lists
    // for the envelope; the message text keeps its headers.
    Client.SendMail(msg, "", {"x@one.example", "y@two.example"});
    EXPECT_EQ(AfterEhlo(Peer.Commands()),
              (std::vector<std::string>{"RSET", "MAIL FROM: <>", "RCPT TO:<x@one.example>",
                                        "RCPT TO:<y@two.example>", "DATA"}));
    ASSERT_EQ(Peer.Messages().size(), 1u);
    // The To header still names the message's own recipient.
    EXPECT_NE(Peer.Messages()[0].find("To: rcpt@dest.example"), std::string::npos);
}

TEST_F(SMTPClientTest, EnvelopeOverloadKeepsTheRefusalRules) {
    Peer.Set("RCPT TO:<x@one.example>", "550 5.1.1 unknown");
    TIdMessage msg;
    FillMessage(msg);
    Client.Connect();
    EXPECT_THROW(Client.SendMail(msg, "env@origin.example", {"x@one.example", "y@two.example"}),
                 EIdSMTPReplyError);
    EXPECT_EQ(AfterEhlo(Peer.Commands()), (std::vector<std::string>{"RSET", "MAIL FROM: <env@origin.example>",
                                                                    "RCPT TO:<x@one.example>", "RSET"}));
}

TEST_F(SMTPClientTest, SendMailTextPassesTheStoredTextByteForByte) {
    // Index 65535 is the last byte of a 65536-byte block and index 65536 the first of the next, so
    // the CR and the LF after the 'a's fall on either side of that boundary.
    const std::string big(65535, 'a');
    struct TRow {
        const char* Name;
        std::string Text;
        std::string Sent;
    };
    // The client adds CR LF only where the text does not end with one; a stored "..dot" arrives as
    // "..dot", so the stored text gets no further dot-stuffing, and an empty text sends nothing
    // before the dot line.
    const std::vector<TRow> rows = {
        {"ends with CR LF", "Subject: s\r\n\r\n..dot\r\nbody\r\n", "Subject: s\r\n\r\n..dot\r\nbody\r\n"},
        {"no line end at the end", "Subject: s\r\n\r\nbody", "Subject: s\r\n\r\nbody\r\n"},
        {"binary bytes kept", std::string("a\0\xff\r\n", 5), std::string("a\0\xff\r\n", 5)},
        {"CR LF split over two 64 KB steps", big + "\r\n", big + "\r\n"},
        {"empty text", "", ""},
    };
    Client.Connect();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TMemoryStream text(row.Text);
        // One connection for all rows; each call runs a full transaction, so Messages() grows by
        // one per row.
        Client.SendMailText(text, "a@origin.example", {"b@dest.example"});
        EXPECT_TRUE(Client.MessageAccepted());
        ASSERT_FALSE(Peer.Messages().empty());
        EXPECT_EQ(Peer.Messages().back(), row.Sent);
    }
    EXPECT_EQ(Peer.Messages().size(), rows.size());
}

TEST_F(SMTPClientTest, SendMailTextStartsAtTheStreamPosition) {
    TMemoryStream text("SKIPline\r\n");
    // Position 4 skips "SKIP"; only the bytes from there to the end are sent.
    text.SetPosition(4);
    Client.Connect();
    Client.SendMailText(text, "a@origin.example", {"b@dest.example"});
    ASSERT_EQ(Peer.Messages().size(), 1u);
    EXPECT_EQ(Peer.Messages()[0], "line\r\n");
}

// ---- Disconnect, time limits, reply caps ------------------------------------

TEST_F(SMTPClientTest, AcceptedMessageStaysAcceptedWhenQuitFails) {
    Peer.Set("QUIT", "554 5.0.0 no goodbye");
    TIdMessage msg;
    FillMessage(msg);
    Client.Connect();
    Client.SendMail(msg);
    try {
        // Disconnect raises the QUIT refusal, yet the connection is already closed, as the next
        // check shows.
        Client.Disconnect();
        ADD_FAILURE() << "no error";
    } catch (const EIdSMTPReplyError& e) {
        EXPECT_EQ(e.ErrorCode(), 554);
        EXPECT_EQ(std::string(e.what()), "no goodbye\r\n");
    }
    EXPECT_FALSE(Client.IsConnected());
    // The earlier 250 to the dot line still counts after QUIT fails.
    EXPECT_TRUE(Client.MessageAccepted());
}

TEST_F(SMTPClientTest, SilentServerTimesOutWithinReadTimeout) {
    // An empty answer: the peer reads RSET, the first command SendMail waits on, and never
    // replies.
    Peer.Set("RSET", "");
    Client.SetReadTimeout(300);
    Client.Connect();
    TIdMessage msg;
    FillMessage(msg);
    const auto start = TClock::now();
    EXPECT_THROW(Client.SendMail(msg), EIdReadTimeout);
    // Ten times the 300 ms limit, still well under the 5000 ms that SetUp set.
    EXPECT_LT(TClock::now() - start, 3s);
}

TEST_F(SMTPClientTest, DataReplyTimeoutLimitsTheFinalReply) {
    // Only the reply to the dot line never comes; every other command is answered at once.
    Peer.Set(".", "");
    // ReadTimeout stays 5000 from SetUp, so ending within 3 s shows the 300 ms limit applied to
    // the final reply.
    Client.SetDataReplyTimeout(300);
    Client.Connect();
    TIdMessage msg;
    FillMessage(msg);
    const auto start = TClock::now();
    EXPECT_THROW(Client.SendMail(msg), EIdReadTimeout);
    EXPECT_LT(TClock::now() - start, 3s);
    EXPECT_FALSE(Client.MessageAccepted());
    EXPECT_EQ(Client.ReadTimeout(), 5000);  // restored for the next replies
}

TEST_F(SMTPClientTest, DataReplyTimeoutAppliesToTheFinalReplyOnly) {
    // The final reply comes after 700 ms, past the 250 ms ReadTimeout but inside the 5000 ms
    // DataReplyTimeout; every other reply comes at once, so the short limit never fires.
    Peer.Set(".", "250 2.0.0 queued after a long scan", 700);
    Client.SetReadTimeout(250);
    Client.SetDataReplyTimeout(5000);
    Client.Connect();
    TIdMessage msg;
    FillMessage(msg);
    Client.SendMail(msg);
    EXPECT_TRUE(Client.MessageAccepted());
}

// A peer that plays one session from code: AServe gets the accepted socket
// and a line reader. Every wait is bounded.
class TRawPeer {
public:
    using TServe = std::function<void(int AFd, const std::function<std::string()>& AReadLine)>;
    // Serves exactly one connection, and the session script is code, for replies a table cannot
    // express: dripping bytes, pauses between lines, a shutdown mid-session.
    explicit TRawPeer(TServe AServe) : FServe(std::move(AServe)) {
        FListener = ListenOnLoopback(FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TRawPeer() {
        FStop = true;
        FThread.join();
        ::close(FListener);
    }
    int Port() const { return FPort; }
    // Set once the session's socket was accepted.
    std::future<void> Accepted() { return FAccepted.get_future(); }
    // One send with its result discarded; a short or failed send is not retried.
    static void Send(int AFd, const std::string& ABytes) {
        (void)!::send(AFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
    }

private:
    void Run() {
        // Ten seconds bound the accept wait, readLine and the hold-open loop, so a client that
        // never connects or never closes cannot hold the destructor's join beyond that.
        const auto end = TClock::now() + 10s;
        while (!FStop && TClock::now() < end) {
            pollfd pfd{FListener, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const int fd = ::accept(FListener, nullptr, nullptr);
            if (fd < 0) continue;
            // set_value runs at most once, since Run returns after its first session.
            FAccepted.set_value();
            std::string buffer;
            // Returns one line without its CR LF, or "<closed>" when the client closes, recv
            // fails, FStop is set or the ten seconds pass.
            auto readLine = [&]() -> std::string {
                while (!FStop && TClock::now() < end) {
                    if (const auto eol = buffer.find("\r\n"); eol != std::string::npos) {
                        std::string line = buffer.substr(0, eol);
                        buffer.erase(0, eol + 2);
                        return line;
                    }
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 50) <= 0) continue;
                    char chunk[4096];
                    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0) break;
                    buffer.append(chunk, std::size_t(n));
                }
                return "<closed>";
            };
            FServe(fd, readLine);
            // Held open until the client has gone, so only the client's limits end the session.
            while (!FStop && TClock::now() < end) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    char chunk[4096];
                    // Incoming bytes are read and discarded; recv returning zero or an error means
                    // the client has gone.
                    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
                }
            }
            ::close(fd);
            // After the first session the thread ends; the listener stays open until the
            // destructor.
            return;
        }
    }

    TServe FServe;
    int FListener = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    // Fulfilled on the peer thread and observed on the test thread through Accepted().
    std::promise<void> FAccepted;
    std::thread FThread;
};

// Answers the greeting and EHLO, then every command up to DATA with 250/354.
void GreetAndTakeEnvelope(int AFd, const std::function<std::string()>& AReadLine) {
    TRawPeer::Send(AFd, "220 peer.example\r\n");
    // Every line before DATA, EHLO included, gets "250 ok", so the client sees a one-line EHLO
    // reply with no extensions.
    for (std::string line = AReadLine(); line != "<closed>"; line = AReadLine()) {
        if (line == "DATA") {
            TRawPeer::Send(AFd, "354 go on\r\n");
            // Returns right after 354 without reading the text as lines; Run's hold-open loop
            // takes whatever arrives.
            return;
        }
        TRawPeer::Send(AFd, "250 ok\r\n");
    }
}

// A reply, a send or a connect is limited as a whole, not per chunk, and by
// the client's deadline; a limit that passes closes the connection.
TEST(SMTPClientTimeBounds, WholeRepliesAndSendsEndAtTheirBound) {
    using namespace std::chrono;
    struct TRow {
        const char* Name;
        TRawPeer::TServe Serve;
        int ReadTimeout;
        int DeadlineMs;  // 0: none
        bool SendText;   // SendMailText of a few MB after connecting
        // How long the client should take to give up; the test accepts 50 ms less and up to 1500
        // ms more.
        milliseconds Bound;
    };
    const std::vector<TRow> rows = {
        {"each line of the greeting just under the per-read limit",
         [](int AFd, auto&) {
             // 2.4 s in all: far past the bound and its slack below.
             for (int i = 0; i < 12; ++i) {
                 // Each line follows the last by 200 ms, under the 300 ms read limit, so only a
                 // limit on the reply as a whole ends the greeting near 300 ms.
                 TRawPeer::Send(AFd, "220-still greeting\r\n");
                 std::this_thread::sleep_for(200ms);
             }
         },
         300, 0, false, 300ms},
        {"the greeting dripped a byte per 100 ms, cut by the deadline",
         [](int AFd, auto&) {
             // Forty bytes at 100 ms each would take four seconds; the 600 ms deadline must cut
             // the reply first.
             for (char c : std::string("220 a greeting that never ends in time\r\n")) {
                 TRawPeer::Send(AFd, std::string(1, c));
                 std::this_thread::sleep_for(100ms);
             }
         },
         5000, 600, false, 600ms},
        {"a peer that stops reading during DATA, cut by the deadline",
         [](int AFd, const auto& AReadLine) { GreetAndTakeEnvelope(AFd, AReadLine); }, 5000, 800, true,
         800ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TRawPeer peer(row.Serve);
        TIdSMTP client;
        client.SetHeloName("client.example");
        client.SetReadTimeout(row.ReadTimeout);
        // Built before the clock starts: filling it is no part of the bound.
        // 8 MB outgrows loopback's buffers of a peer that reads nothing; more
        // only lengthens the client's 8-bit scan, which a sanitizer build
        // makes slow enough to look like a wait.
        TMemoryStream text(std::string(row.SendText ? 8 << 20 : 0, 'x'));
        const auto start = TClock::now();
        // The deadline is an absolute time, taken from the same start the bound is measured from.
        if (row.DeadlineMs > 0) client.SetDeadline(start + milliseconds(row.DeadlineMs));
        try {
            client.Connect("127.0.0.1", peer.Port());
            // A row without text must already have failed in Connect; an ASSERT here returns from
            // the whole test, not only the row.
            ASSERT_TRUE(row.SendText);
            client.SendMailText(text, "a@origin.example", {"b@dest.example"});
            ADD_FAILURE() << "no error";
        } catch (const EIdReadTimeout&) {
            // Loopback buffers may take the whole text; then the reply to "." waits instead.
        } catch (const EIdSocketError& e) {
            EXPECT_TRUE(row.SendText) << e.what();
            // A send that outlasts the deadline surfaces as a socket error with the timeout code,
            // and only in the row that sends text.
            EXPECT_EQ(e.LastError(), Id_WSAETIMEDOUT);
        }
        const auto spent = TClock::now() - start;
        // Tolerates a client that gives up at most 50 ms before the bound.
        EXPECT_GE(spent, row.Bound - 50ms);
        // Wide enough for a sanitizer build sharing its cores with other
        // tests; a bound not kept shows as the 5 s read limit or a 4 s drip.
        EXPECT_LT(spent, row.Bound + 1500ms);
        EXPECT_FALSE(client.IsConnected());
    }
}

TEST(SMTPClientTimeBounds, ConnectAfterThePassedDeadlineFails) {
    TRawPeer peer([](int AFd, auto&) { TRawPeer::Send(AFd, "220 peer.example\r\n"); });
    TIdSMTP client;
    // A deadline already 1 ms in the past makes Connect fail with EIdConnectTimeout.
    client.SetDeadline(TClock::now() - 1ms);
    EXPECT_THROW(client.Connect("127.0.0.1", peer.Port()), EIdConnectTimeout);
    EXPECT_FALSE(client.IsConnected());
}

// Abort from another thread ends a read that would wait for long; the client
// stays aborted until ResetAbort.
TEST(SMTPClientTimeBounds, AbortEndsABlockedReadAtOnce) {
    // The script does nothing, so the client waits for a greeting that never comes while Run holds
    // the socket open.
    TRawPeer peer([](int, auto&) {});  // never greets
    auto accepted = peer.Accepted();
    TIdSMTP client;
    client.SetReadTimeout(20000);
    std::thread cutter([&] {
        // Aborts only after the peer has accepted, so the abort hits the greeting read, not the
        // TCP connect; if no accept happens within 5 s, no abort is sent.
        if (accepted.wait_for(5s) == std::future_status::ready) client.Abort();
    });
    const auto start = TClock::now();
    EXPECT_THROW(client.Connect("127.0.0.1", peer.Port()), EIdConnectionAborted);
    cutter.join();
    // Well under the 20000 ms ReadTimeout.
    EXPECT_LT(TClock::now() - start, 3s);
    EXPECT_FALSE(client.IsConnected());
    // The abort flag is still set, so a new Connect fails with the same error until ResetAbort
    // clears it.
    EXPECT_THROW(client.Connect("127.0.0.1", peer.Port()), EIdConnectionAborted);
    client.ResetAbort();
    EXPECT_FALSE(client.Aborted());
}

// A refusal for good followed by the peer's close is raised as it came, not
// as the failure of the RSET after it.
TEST(SMTPClientRefusal, FirstRefusalDecidesWhenThePeerCloses) {
    TRawPeer peer([](int AFd, const auto& AReadLine) {
        TRawPeer::Send(AFd, "220 peer.example\r\n");
        for (std::string line = AReadLine(); line != "<closed>"; line = AReadLine()) {
            // Any RCPT gets a permanent 554, then the socket is shut both ways, so the RSET that
            // follows can get no answer.
            if (line.rfind("RCPT", 0) == 0) {
                TRawPeer::Send(AFd, "554 5.7.1 Go away\r\n");
                ::shutdown(AFd, SHUT_RDWR);
                return;
            }
            TRawPeer::Send(AFd, "250 ok\r\n");
        }
    });
    TIdSMTP client;
    client.SetReadTimeout(3000);
    client.Connect("127.0.0.1", peer.Port());
    TMemoryStream text("Subject: x\r\n\r\nbody\r\n");
    try {
        client.SendMailText(text, "a@origin.example", {"b@dest.example"});
        ADD_FAILURE() << "no error";
    } catch (const EIdSMTPReplyError& e) {
        EXPECT_EQ(e.ErrorCode(), 554);
        EXPECT_EQ(std::string(e.what()), "Go away\r\n");
    }
    // The failed RSET is reported apart from the raised error, through LastCleanupError, which
    // names the command.
    EXPECT_NE(client.LastCleanupError().find("RSET"), std::string::npos);
}

// Envelope paths in RFC 5321 form; what cannot be written is refused before
// anything of the transaction is sent.
TEST_F(SMTPClientTest, EnvelopePathsAreQuotedOrRefused) {
    struct TRow {
        std::string Address;
        std::string Path;  // empty with Refused
        bool Refused = false;
    };
    // A quote and a backslash in the local part each get a backslash and quotes, and a leading dot
    // or two dots in a row force quotes; a non-ASCII local part and a bare Postmaster go as they
    // are. The NUL row passes its length, 18, so the string keeps the bytes after the NUL.
    const std::vector<TRow> rows = {
        {"plain@dest.example", "plain@dest.example"},
        {"first.last+tag@dest.example", "first.last+tag@dest.example"},
        {"x> NOTIFY=NEVER@other.example", "\"x> NOTIFY=NEVER\"@other.example"},
        {"a\"b\\c@dest.example", "\"a\\\"b\\\\c\"@dest.example"},
        {".lead@dest.example", "\".lead\"@dest.example"},
        {"two..dots@dest.example", "\"two..dots\"@dest.example"},
        {"j\xC3\xBCrgen@dest.example", "j\xC3\xBCrgen@dest.example"},
        {"Postmaster", "Postmaster"},
        {"a\r\nRSET@dest.example", "", true},
        {std::string("nul\0x@dest.example", 18), "", true},
        {"tab\there@dest.example", "", true},
        {"a@dest.example> NOTIFY=NEVER", "", true},
        {"a@dest example", "", true},
        {"a@", "", true},
    };
    Client.Connect();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Address);
        // The command count before the row, to prove a refused address sends nothing.
        const std::size_t before = Peer.Commands().size();
        TMemoryStream text("Subject: x\r\n\r\nbody\r\n");
        if (row.Refused) {
            try {
                // The bad address is the second recipient behind a good one: it must be refused
                // before RSET, MAIL or the good RCPT go out.
                Client.SendMailText(text, "s@origin.example", {"ok@dest.example", row.Address});
                ADD_FAILURE() << "no error";
            } catch (const EIdSMTPInvalidAddress& e) {
                const std::string what = e.what();
                EXPECT_EQ(what.rfind("Invalid address: ", 0), 0u) << what;
                // The message begins "Invalid address: " and holds no CR, LF or NUL, although the
                // refused address may.
                for (char c : what) EXPECT_FALSE(c == '\r' || c == '\n' || c == '\0') << what;
            }
            EXPECT_EQ(Peer.Commands().size(), before);
            // As sender the same address is refused as well, again with no command sent.
            EXPECT_THROW(Client.SendMailText(text, row.Address, {"ok@dest.example"}), EIdSMTPInvalidAddress);
            EXPECT_EQ(Peer.Commands().size(), before);
        } else {
            // PathOf is static, so the quoting is checked on its own as well as on the wire.
            EXPECT_EQ(TIdSMTPBase::PathOf(row.Address), row.Path);
            Client.SendMailText(text, row.Address, {row.Address});
            const auto commands = Peer.Commands();
            ASSERT_GE(commands.size(), before + 3);
            // before + 1 skips the transaction's RSET.
            EXPECT_EQ(commands[before + 1], "MAIL FROM: <" + row.Path + ">");
            EXPECT_EQ(commands[before + 2], "RCPT TO:<" + row.Path + ">");
        }
    }
}

// BODY=8BITMIME only for 8-bit text and a server that offers it; a written
// message for a server without it carries its 8-bit text quoted-printable.
TEST_F(SMTPClientTest, EightBitBodyParameter) {
    struct TRow {
        const char* Name;
        bool Offered;
        bool StoredText;  // SendMailText, else SendMail of a message
        bool EightBit;
        std::string MailFrom;
    };
    // The MAIL line without a parameter; rows that expect it append " BODY=8BITMIME".
    const std::string mail = "MAIL FROM: <s@origin.example>";
    const std::vector<TRow> rows = {
        {"stored 8-bit, offered", true, true, true, mail + " BODY=8BITMIME"},
        {"stored 7-bit, offered", true, true, false, mail},
        {"stored 8-bit, not offered: as it is", false, true, true, mail},
        {"message 8-bit, offered", true, false, true, mail + " BODY=8BITMIME"},
        {"message 8-bit, not offered: quoted-printable", false, false, true, mail},
        {"message 7-bit, offered", true, false, false, mail},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScriptedPeer peer;
        peer.Set("EHLO", row.Offered ? "250-peer.example\r\n250 8BITMIME" : "250 peer.example");
        TIdSMTP client;
        client.SetReadTimeout(5000);
        client.SetHeloName("client.example");
        client.Connect("127.0.0.1", peer.Port());
        // The 8-bit body holds bytes with the high bit set, the other is plain ASCII; each is one
        // line.
        const std::string body = row.EightBit ? "Gr\xC3\xBC\xC3\x9F\x65" : "Gruesse";
        if (row.StoredText) {
            TMemoryStream text("Subject: x\r\n\r\n" + body + "\r\n");
            client.SendMailText(text, "s@origin.example", {"r@dest.example"});
            ASSERT_EQ(peer.Messages().size(), 1u);
            // A stored text is sent as it is, 8-bit bytes included, whether or not the server
            // offers 8BITMIME.
            EXPECT_EQ(peer.Messages()[0], "Subject: x\r\n\r\n" + body + "\r\n");
        } else {
            TIdMessage msg;
            TIdText& text = msg.Parts().Add<TIdText>();
            text.ContentType = "text/plain";
            text.CharSet = "utf-8";
            // Declared 7bit even when the body holds 8-bit bytes; the rows show how the client
            // sends such a part.
            text.ContentTransfer = "7bit";
            text.Body.Add(body);
            client.SendMail(msg, "s@origin.example", {"r@dest.example"});
            ASSERT_EQ(peer.Messages().size(), 1u);
            const std::string sent = peer.Messages()[0];
            // True when any byte of the sent text has its high bit set.
            const bool raw8 = std::any_of(sent.begin(), sent.end(), [](char c) { return c & 0x80; });
            EXPECT_EQ(raw8, row.EightBit && row.Offered) << sent;
            if (row.EightBit && !row.Offered) {
                EXPECT_NE(sent.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
                // Each byte with the high bit set becomes "=" and two upper-case hex digits; the
                // last byte, 0x65, is ASCII and stays "e".
                EXPECT_NE(sent.find("Gr=C3=BC=C3=9Fe"), std::string::npos);
            }
        }
        // at(1) is the MAIL line: after EHLO is dropped, index 0 is RSET.
        EXPECT_EQ(AfterEhlo(peer.Commands()).at(1), row.MailFrom);
    }
}

TEST_F(SMTPClientTest, OversizedRepliesFail) {
    std::string hundredOne, bigText;
    // 101 lines in one reply, one more than the 100 lines of the case that fits.
    for (int i = 0; i < 100; ++i) hundredOne += "250-line " + std::to_string(i) + "\r\n";
    hundredOne += "250 last";
    // Ten lines, nine of them over 8000 bytes: the count is fine but single lines are too long.
    for (int i = 0; i < 9; ++i) bigText += "250-" + std::string(8000, 'x') + "\r\n";
    bigText += "250 last";
    std::string hundred;
    for (int i = 0; i < 99; ++i) hundred += "250-line\r\n";
    hundred += "250 Fred <fred@dest.example>";
    Peer.Set("VRFY many", hundredOne);
    Peer.Set("VRFY big", bigText);
    Peer.Set("VRFY fits", hundred);
    Client.Connect();
    EXPECT_THROW(Client.Verify("many"), EIdMaxCaptureLineExceeded);
    // The rest of the reply is still unread: Disconnect must drop it, or the
    // client would count as connected and refuse the next Connect.
    Client.Disconnect(false);
    EXPECT_FALSE(Client.IsConnected());
    Client.Connect();
    // Line length, not line count, fails this time.
    EXPECT_THROW(Client.Verify("big"), EIdReadLnMaxLineLengthExceeded);
    Client.Disconnect(false);
    Client.Connect();
    EXPECT_EQ(Client.Verify("fits"), "line");
    EXPECT_EQ(Client.LastCmdResult().Text().Count(), 100);
}

TEST_F(SMTPClientTest, VerifyAndExpand) {
    Peer.Set("VRFY fred", "250 Fred Smith <fred@dest.example>");
    Peer.Set("VRFY nobody", "550 5.1.1 unknown");
    Peer.Set("EXPN staff", "250-Fred <fred@dest.example>\r\n250 Ann <ann@dest.example>");
    Client.Connect();
    EXPECT_EQ(Client.Verify("fred"), "Fred Smith <fred@dest.example>");
    EXPECT_THROW(Client.Verify("nobody"), EIdSMTPReplyError);
    // The result is read from LastCmdResult; each line of the multi-line reply becomes one entry
    // without its "250-" or "250 " prefix.
    Client.Expand("staff");
    EXPECT_EQ(Client.LastCmdResult().Text(),
              (TStrings{"Fred <fred@dest.example>", "Ann <ann@dest.example>"}));
}

// ---- Settings ---------------------------------------------------------------

// A client whose handler can (or, after CanTLS := false, cannot) do TLS.
class TTLSCapableSMTP : public TIdSMTP {
public:
    bool CanTLS = true;

protected:
    // Lets the settings tests reach the TLS values without a TLS handler; CanTLS false makes the
    // client treat its handler as one without TLS.
    bool TLSCapableHandler() const override { return CanTLS; }
};

struct TSettingsRow {
    const char* Name;
    std::function<void(TTLSCapableSMTP&)> Apply;
    bool UseEhlo;
    bool PipeLine;
    TIdSMTPAuthenticationType AuthType;
    TIdUseTLS UseTLS;
    int Port;
};

TEST(SMTPClientSettings, Rules) {
    // Each row starts from a fresh client: PipeLine forces UseEhlo on, turning UseEhlo off resets
    // AuthType and drops explicit TLS together with PipeLine, and required TLS forces UseEhlo on.
    const std::vector<TSettingsRow> rows = {
        {"defaults", [](TTLSCapableSMTP&) {}, true, false, atDefault, utNoTLSSupport, 25},
        {"PipeLine sets UseEhlo",
         [](TTLSCapableSMTP& c) {
             c.SetUseEhlo(false);
             c.SetPipeLine(true);
         },
         true, true, atDefault, utNoTLSSupport, 25},
        {"UseEhlo off resets AuthType",
         [](TTLSCapableSMTP& c) {
             c.SetAuthType(atSASL);
             c.SetUseEhlo(false);
         },
         false, false, atDefault, utNoTLSSupport, 25},
        {"UseEhlo off without TLS keeps PipeLine",
         [](TTLSCapableSMTP& c) {
             c.SetPipeLine(true);
             c.SetUseEhlo(false);
         },
         false, true, atDefault, utNoTLSSupport, 25},
        {"UseEhlo off drops explicit TLS and PipeLine",
         [](TTLSCapableSMTP& c) {
             c.SetUseTLS(utUseExplicitTLS);
             c.SetPipeLine(true);
             c.SetUseEhlo(false);
         },
         false, false, atDefault, utNoTLSSupport, 25},
        {"required TLS sets UseEhlo",
         [](TTLSCapableSMTP& c) {
             c.SetUseEhlo(false);
             c.SetUseTLS(utUseRequireTLS);
         },
         true, false, atDefault, utUseRequireTLS, 25},
        {"implicit TLS moves 25 to 465", [](TTLSCapableSMTP& c) { c.SetUseTLS(utUseImplicitTLS); }, true,
         false, atDefault, utUseImplicitTLS, 465},
        {"leaving implicit TLS moves 465 back",
         [](TTLSCapableSMTP& c) {
             // Leaving implicit TLS for explicit TLS moves a port of 465 back to 25.
             c.SetUseTLS(utUseImplicitTLS);
             c.SetUseTLS(utUseExplicitTLS);
         },
         true, false, atDefault, utUseExplicitTLS, 25},
        {"implicit TLS leaves another port",
         [](TTLSCapableSMTP& c) {
             // A port other than 25 is kept when implicit TLS is chosen.
             c.SetPort(2525);
             c.SetUseTLS(utUseImplicitTLS);
         },
         true, false, atDefault, utUseImplicitTLS, 2525},
        {"a handler without TLS resets UseTLS",
         [](TTLSCapableSMTP& c) {
             c.SetUseTLS(utUseImplicitTLS);
             c.CanTLS = false;
             // After CanTLS becomes false, assigning the IO handler, a null one here, resets
             // UseTLS to utNoTLSSupport while the port stays 465.
             c.SetIOHandler(static_cast<TIdIOHandler*>(nullptr));
         },
         true, false, atDefault, utNoTLSSupport, 465},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TTLSCapableSMTP client;
        row.Apply(client);
        EXPECT_EQ(client.UseEhlo(), row.UseEhlo);
        EXPECT_EQ(client.PipeLine(), row.PipeLine);
        EXPECT_EQ(client.AuthType(), row.AuthType);
        EXPECT_EQ(client.UseTLS(), row.UseTLS);
        EXPECT_EQ(client.Port(), row.Port);
    }
    TIdSMTP plain;
    EXPECT_TRUE(plain.HeloName().empty());
    EXPECT_TRUE(plain.MailAgent().empty());
    EXPECT_EQ(plain.DataReplyTimeout(), 0);
    // A plain TIdSMTP has no TLS handler: every TLS value is refused and leaves UseTLS and the
    // port unchanged, so implicit TLS does not move 25 to 465.
    for (TIdUseTLS value : {utUseImplicitTLS, utUseRequireTLS, utUseExplicitTLS}) {
        try {
            plain.SetUseTLS(value);
            ADD_FAILURE() << "no error for " << value;
        } catch (const EIdTLSClientSSLIOHandlerRequred& e) {
            EXPECT_STREQ(e.what(), "SSL IOHandler is required for this setting");
        }
        EXPECT_EQ(plain.UseTLS(), utNoTLSSupport);
        EXPECT_EQ(plain.Port(), 25);
    }
}

TEST_F(SMTPClientTest, UseTLSCannotChangeWhileConnected) {
    TTLSCapableSMTP client;
    client.SetReadTimeout(5000);
    // A TLS-capable client, so the value itself would be accepted; only being connected makes it
    // fail.
    client.Connect("127.0.0.1", Peer.Port());
    try {
        client.SetUseTLS(utUseExplicitTLS);
        ADD_FAILURE() << "no error";
    } catch (const EIdTLSClientCanNotSetWhileConnected& e) {
        EXPECT_STREQ(e.what(), "This value can not be set while the client is connected.");
    }
    EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
}

// ---- A real upstream server -----------------------------------------------------

// aiosmtpd on 127.0.0.1 (a free port it picks and prints); it writes the
// envelope and the content of each message it receives into a file.
class TUpstream {
public:
    explicit TUpstream(const std::string& ADir) : FOut(ADir + "/received.txt") {
        const std::string script = ADir + "/upstream.py";
        // The script binds port 0, prints the chosen port as its first stdout line, writes the
        // envelope and raw content to a temporary file renamed into place, so the file appears
        // only complete, and exits after sixty seconds.
        std::ofstream(script) << R"(import asyncio, sys
from aiosmtpd.smtp import SMTP
out = sys.argv[1]
class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(out + ".tmp", "wb") as f:
            f.write(("FROM " + envelope.mail_from + "\n").encode())
            for r in envelope.rcpt_tos:
                f.write(("TO " + r + "\n").encode())
            f.write(b"CONTENT\n" + envelope.original_content)
        import os
        os.rename(out + ".tmp", out)
        return "250 Message accepted for delivery"
async def main():
    loop = asyncio.get_running_loop()
    srv = await loop.create_server(lambda: SMTP(Handler()), "127.0.0.1", 0)
    print(srv.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(60)
asyncio.run(main())
)";
        int pipefd[2];
        // The child's stdout goes into this pipe so the parent can read the printed port.
        if (::pipe(pipefd) != 0) throw std::runtime_error("pipe");
        FPid = ::fork();
        // In the child, stdout becomes the pipe's write end; if execl fails, _exit(127) keeps the
        // child from running the test's own code after the fork.
        if (FPid == 0) {
            ::dup2(pipefd[1], 1);
            ::close(pipefd[0]);
            ::close(pipefd[1]);
            ::execl("/usr/bin/python3", "python3", script.c_str(), FOut.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipefd[1]);
        std::string line;
        const auto deadline = TClock::now() + 15s;
        // Reads until a newline or 15 s; the parent's write end is already closed, so read returns
        // 0 when python exits early and the loop ends.
        while (line.find('\n') == std::string::npos && TClock::now() < deadline) {
            pollfd pfd{pipefd[0], POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, std::size_t(n));
        }
        ::close(pipefd[0]);
        // atoi stops at the newline; no output gives Port 0, which the test reports as a server
        // that did not start.
        Port = line.empty() ? 0 : std::atoi(line.c_str());
    }
    ~TUpstream() {
        // SIGTERM then waitpid, so the server neither outlives the test nor stays a zombie.
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // What the server wrote, once it has (bounded wait); empty when it never did.
    std::string Received() const {
        // Polls every 20 ms for up to ten seconds; opening a missing file yields an empty string.
        const auto deadline = TClock::now() + 10s;
        while (!std::filesystem::exists(FOut) && TClock::now() < deadline) std::this_thread::sleep_for(20ms);
        std::ifstream in(FOut, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // 0 until the server has printed its port.
    int Port = 0;

private:
    std::string FOut;
    pid_t FPid = -1;
};

TEST(SMTPClientUpstream, AiosmtpdReceivesTheMessage) {
    // mkdtemp fills in the XXXXXX in place, so dirTemplate names the created directory afterwards.
    char dirTemplate[] = "/tmp/tarvix-smtpclient-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    {
        // Inside its own scope, so the server is stopped before the directory is removed.
        TUpstream upstream(dir);
        ASSERT_GT(upstream.Port, 0) << "aiosmtpd did not start";
        TIdSMTP client;
        client.SetReadTimeout(10000);
        client.SetConnectTimeout(5000);
        client.Connect("127.0.0.1", upstream.Port);
        TIdMessage msg;
        msg.From().SetAddress("scanner@office.example");
        msg.Recipients.Add().SetAddress("boss@dest.example");
        msg.CCList.Add().SetAddress("copy@dest.example");
        msg.BccList.Add().SetAddress("hidden@dest.example");
        msg.Subject = "Scan 42";
        msg.Body.Add("First line");
        msg.Body.Add(".starts with a dot");
        // Lines that begin with a dot, one of them only ".", are stuffed by the client and
        // unstuffed by the server; the content check expects them back as written.
        msg.Body.Add(".");
        client.SendMail(msg);
        EXPECT_TRUE(client.MessageAccepted());
        client.Disconnect();
        const std::string got = upstream.Received();
        // The envelope must list all three recipients, Bcc included, in the order the client sent
        // RCPT.
        EXPECT_EQ(got.rfind("FROM scanner@office.example\nTO boss@dest.example\nTO copy@dest.example\n"
                            "TO hidden@dest.example\nCONTENT\n",
                            0),
                  0u)
            << got;
        EXPECT_NE(got.find("Subject: Scan 42\r\n"), std::string::npos) << got;
        EXPECT_NE(got.find("\r\n\r\nFirst line\r\n.starts with a dot\r\n.\r\n"), std::string::npos) << got;
        EXPECT_EQ(got.find("hidden@", got.find("CONTENT")), std::string::npos);  // only in the envelope
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
